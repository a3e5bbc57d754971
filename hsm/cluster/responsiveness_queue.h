// The asynchronous communication queue of the responsiveness service: it
// sends the service's requests through a transport, matches the responses
// that come back to them, times out the ones that get none, and hands every
// incoming request, response, time-out and local command to the service
// thread as a ResponsivenessInternalMessage.  Also the three interfaces
// between service, queue and transport.
#pragma once

#include <ctime>
#include <deque>
#include <string>

#include "hsm/cluster/responsiveness_peer.h"
#include "hsm/common/sync_object.h"

namespace HSMResponsivenessService {

struct ResponsivenessInternalMessage {
    enum MessageType : int {
        REQUEST_JOIN = 0,
        REQUEST_PING = 1,
        REQUEST_LEAVE = 2,
        RESPONSE_JOIN = 3,
        RESPONSE_PING = 4,
        RESPONSE_LEAVE = 5,
        PEER_FAILS = 6,
        ADD_PEER = 7,
        REMOVE_PEER = 8
    };

    unsigned int m_messageId = 0;
    MessageType m_type = REQUEST_JOIN;
    ResponsivenessPeerId m_peer;
    long m_timeout = 0;
    time_t m_sendTime = 0;
    int m_inTime = 1;
    ResponsivenessPeerId m_failingPeer;
    int m_response = -2;
    unsigned int m_peerServiceVersion = 0;

    bool operator<(const ResponsivenessInternalMessage &o) const {
        return m_messageId < o.m_messageId;
    }
    std::string toString() const;
    static std::string typeString(MessageType type);
    static int isTimedOut(const ResponsivenessInternalMessage &m) { return m.m_inTime == 0; }
};

// True for the messages that lose their meaning once the peer has failed:
// pings to it and failure notices about it.
struct MessagesToRemoveIfFailing {
    explicit MessagesToRemoveIfFailing(const ResponsivenessPeerId &peer) : m_peer(peer) {}
    bool operator()(const ResponsivenessInternalMessage &m) const {
        if (m.m_type == ResponsivenessInternalMessage::RESPONSE_PING)
            return m.m_peer == m_peer;
        if (m.m_type == ResponsivenessInternalMessage::PEER_FAILS)
            return m.m_failingPeer == m_peer;
        return false;
    }
    ResponsivenessPeerId m_peer;
};

// What the service thread uses.
class ResponsivenessAsynchCommunication {
public:
    virtual void reset() = 0;
    virtual void cleanupForFailingPeer(const ResponsivenessPeerId &peer) = 0;
    virtual void checkTimeouts() = 0;
    virtual bool recvResponse(ResponsivenessInternalMessage &out) = 0;
    virtual int sendJoin(const ResponsivenessPeerId &to) = 0;
    virtual int sendLeave(const ResponsivenessPeerId &to) = 0;
    virtual int sendPing(const ResponsivenessPeerId &to) = 0;
    virtual int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &failing) = 0;
    virtual int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int response) = 0;
    virtual int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int response) = 0;
    virtual int sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) = 0;
    virtual long getPingTimeout() const = 0;
    virtual void setPingTimeout(long seconds) = 0;
    virtual long getLeaveTimeout() const = 0;
    virtual void setLeaveTimeout(long seconds) = 0;
    virtual long getJoinTimeout() const = 0;
    virtual void setJoinTimeout(long seconds) = 0;

protected:
    ~ResponsivenessAsynchCommunication() = default;
};

// What the incoming side of the transport delivers into.
class ResponsivenessReceiver {
public:
    virtual void incomingJoin(unsigned int serviceVersion, const ResponsivenessPeerId &from,
                              unsigned int id) = 0;
    virtual void incomingPing(const ResponsivenessPeerId &from, unsigned int id) = 0;
    virtual void incomingLeave(const ResponsivenessPeerId &from, unsigned int id) = 0;
    virtual void pingResponse(const ResponsivenessPeerId &from, unsigned int id) = 0;
    virtual void joinResponse(unsigned int serviceVersion, const ResponsivenessPeerId &from,
                              unsigned int id, int response) = 0;
    virtual void leaveResponse(const ResponsivenessPeerId &from, unsigned int id, int response) = 0;
    virtual void peerFails(const ResponsivenessPeerId &reporter,
                           const ResponsivenessPeerId &failing) = 0;
    virtual void addPossiblePeer(const ResponsivenessPeerId &peer) = 0;
    virtual void removePossiblePeer(const ResponsivenessPeerId &peer) = 0;

protected:
    ~ResponsivenessReceiver() = default;
};

// The outgoing transport.  Every send answers 0 (sent), 1 (the message could
// not be sent) or 2 (communication failure such as an unreachable peer: the
// request's time-out deals with it).
class ResponsivenessCommunication {
public:
    virtual int sendJoin(const ResponsivenessPeerId &to, unsigned int id) = 0;
    virtual int sendLeave(const ResponsivenessPeerId &to, unsigned int id) = 0;
    virtual int sendPing(const ResponsivenessPeerId &to, unsigned int id) = 0;
    virtual int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &failing) = 0;
    virtual int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int response) = 0;
    virtual int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int response) = 0;
    virtual int sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) = 0;
    virtual ~ResponsivenessCommunication() = default;
};

// A random starting point for the message ids of one queue, so that the ids
// on the wire cannot be foretold from one start to the next.
unsigned int randomMessageIdBase();

class ResponsivenessAsynchComQueue : public ResponsivenessAsynchCommunication,
                                     public ResponsivenessReceiver {
public:
    // idBase: the ids of this queue's requests are idBase + 1, idBase + 2, ...
    // (0 is skipped when the counter wraps).
    explicit ResponsivenessAsynchComQueue(ResponsivenessCommunication &communication,
                                          ResponsivenessClock &clock = systemResponsivenessClock(),
                                          unsigned int idBase = randomMessageIdBase());
    virtual ~ResponsivenessAsynchComQueue();
    ResponsivenessAsynchComQueue(const ResponsivenessAsynchComQueue &) = delete;
    ResponsivenessAsynchComQueue &operator=(const ResponsivenessAsynchComQueue &) = delete;

    void reset() override;
    void cleanupForFailingPeer(const ResponsivenessPeerId &peer) override;
    void checkTimeouts() override;
    bool recvResponse(ResponsivenessInternalMessage &out) override;
    int sendJoin(const ResponsivenessPeerId &to) override;
    int sendLeave(const ResponsivenessPeerId &to) override;
    int sendPing(const ResponsivenessPeerId &to) override;
    int sendPeerFails(const ResponsivenessPeerId &to, const ResponsivenessPeerId &failing) override;
    int sendJoinResponse(const ResponsivenessPeerId &to, unsigned int id, int response) override;
    int sendLeaveResponse(const ResponsivenessPeerId &to, unsigned int id, int response) override;
    int sendPingResponse(const ResponsivenessPeerId &to, unsigned int id) override;
    long getPingTimeout() const override { return m_pingTimeout; }
    void setPingTimeout(long seconds) override { m_pingTimeout = seconds; }
    long getLeaveTimeout() const override { return m_leaveTimeout; }
    void setLeaveTimeout(long seconds) override { m_leaveTimeout = seconds; }
    long getJoinTimeout() const override { return m_joinTimeout; }
    void setJoinTimeout(long seconds) override { m_joinTimeout = seconds; }

    void incomingJoin(unsigned int serviceVersion, const ResponsivenessPeerId &from,
                      unsigned int id) override;
    void incomingPing(const ResponsivenessPeerId &from, unsigned int id) override;
    void incomingLeave(const ResponsivenessPeerId &from, unsigned int id) override;
    void pingResponse(const ResponsivenessPeerId &from, unsigned int id) override;
    void joinResponse(unsigned int serviceVersion, const ResponsivenessPeerId &from, unsigned int id,
                      int response) override;
    void leaveResponse(const ResponsivenessPeerId &from, unsigned int id, int response) override;
    void peerFails(const ResponsivenessPeerId &reporter, const ResponsivenessPeerId &failing) override;
    void addPossiblePeer(const ResponsivenessPeerId &peer) override;
    void removePossiblePeer(const ResponsivenessPeerId &peer) override;

    // For the tests: the number of requests awaiting a response.
    size_t pendingCount() const;

private:
    typedef ResponsivenessInternalMessage Msg;
    unsigned int generateMessageId();
    int sendRequest(const char *fn, Msg::MessageType type, const ResponsivenessPeerId &to);
    void queueIncoming(Msg::MessageType type, const ResponsivenessPeerId &peer, unsigned int id);
    std::deque<Msg>::iterator findPending(unsigned int id);
    void completeResponse(const char *fn, Msg::MessageType type, const ResponsivenessPeerId &from,
                          unsigned int id, int response, unsigned int version);

    ResponsivenessCommunication &m_communication;
    ResponsivenessClock &m_clock;
    mutable cSyncObjectMutex m_mutex;
    std::deque<Msg> m_responses;
    std::deque<Msg> m_pending;
    long m_pingTimeout = 15;
    long m_leaveTimeout = 10;
    long m_joinTimeout = 10;
    unsigned int m_messageCounter;
};

} // namespace HSMResponsivenessService
