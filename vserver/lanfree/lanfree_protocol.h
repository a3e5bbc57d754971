// The LAN-free proxy's per-session object: it stands between a client
// session of this process, the storage server and a storage agent, answers
// or rewrites some client verbs, holds the start of each transaction back
// until it knows where the transaction goes, and forwards the rest; two
// listener threads carry each peer's verbs back to the client.
//
// Three threads touch one object: the session thread (the client loop)
// and the two listeners.  The flags, the destination and the counters they
// share are atomics; the peers' sessions are sent on by the client loop
// and received on by their listener only.
#pragma once

#include <atomic>
#include <cstdint>

#include "foundation/dstring.h"
#include "platform/threads.h"
#include "vserver/core/vs_session.h"

class ZolVirtualServerLanFreeCU;
struct Comm_p;

// Where the verbs of the transaction go.
enum ProxyDest { ProxyDestUnknown = 0, ProxyDestServer = 1, ProxyDestStorAgent = 2 };
// The listener threads.
enum listenThread_t { listenOnServer = 0, listenOnAgent = 1 };

// Fields of the client's LAN-free option block read by the proxy (offsets
// in the 4692-byte block, host byte order).
constexpr unsigned LF_OPT_NONROOT = 0, LF_OPT_TCP_VALUE = 4444, LF_OPT_TCP_WINDOW = 4448,
                   LF_OPT_TCP_BUFFSIZE = 4452, LF_OPT_TCP_DEBUG = 4456,
                   LF_OPT_TCP_NODELAY = 4460, LF_OPT_TCP_TEXT = 4464,
                   LF_OPT_COMMMETHOD = 4604, LF_OPT_LANFREE_METHOD = 4612,
                   LF_OPT_LANFREE_PORT = 4616, LF_OPT_LANFREE_ADDRESS = 4620,
                   LF_OPT_LANFREE_SHMPORT = 4688;

// The slots of the verbs the proxy holds back.
constexpr uint32_t LF_HELD_PING = 4, LF_HELD_BEGINTXN = 20, LF_HELD_GROUPHANDLER = 47;

// The clock of the proxy's bounded waits; tests give one that only counts.
class ZolVsLanFreeClock {
public:
    virtual ~ZolVsLanFreeClock() = default;
    // Milliseconds from any fixed start.
    virtual uint64_t nowMs();
    // Waits for the bundle to be posted, at most ms milliseconds.
    virtual void waitPosted(conditionBundle *cb, int ms);
    virtual void sleepMs(int ms);
};

// The session to a peer: its verb buffers are those of the client
// session's pool, so that a verb passes between the three sessions without
// a copy.
class ZolVsPeerSession : public ZolVirtualServerSession {
public:
    ZolVsPeerSession(Comm_p *comm, ZolVirtualServerSession *client);
    uint8_t *getSessionBuffer() override;
    void returnSessionBuffer(uint8_t *buffer) override;
    void keepBuffers(bool keep) { keeping.store(keep); }

private:
    ZolVirtualServerSession *client;
    std::atomic<bool> keeping{false};
};

// Cuts a peer's connection when a step of its session's setup, which a peer
// answers at once (identity, configuration, sign-on, password challenge),
// has not ended within the time given on the clock: a silent or stalled
// peer then fails the step instead of holding the session for ever.  The
// cut only shuts the sockets down (which wakes the read or write waiting
// there); the session's own thread closes it.  The watch ends with the
// object, before a listener takes the session over.
class ZolVsPeerWatch {
public:
    ZolVsPeerWatch(ZolVsLanFreeClock *clock, Comm_p *peer, int ms);
    ~ZolVsPeerWatch();
    ZolVsPeerWatch(const ZolVsPeerWatch &) = delete;
    ZolVsPeerWatch &operator=(const ZolVsPeerWatch &) = delete;
    // Whether the time ran out and the connection was cut.
    bool expired();

private:
    static void *run(void *self);
    ZolVsLanFreeClock *clock;
    Comm_p *peer;
    int ms;
    bool started = false, done = false, cut = false;
    conditionBundle cb{};
    pthread_t thread{};
};

class ZolVsLanFreeProtocol {
public:
    // A clock of the caller's (kept, not owned) or the real one.
    explicit ZolVsLanFreeProtocol(ZolVsLanFreeClock *clock = nullptr);
    ~ZolVsLanFreeProtocol();
    ZolVsLanFreeProtocol(const ZolVsLanFreeProtocol &) = delete;
    ZolVsLanFreeProtocol &operator=(const ZolVsLanFreeProtocol &) = delete;

    // Serves the client until it signs off or an error ends the loop; the
    // last code.
    int ExecuteProtocol(ZolVirtualServerSession *session);

    // The listener bodies (run by their threads).
    int ListenOnServerInbound();
    int ListenOnStorageAgentInbound();

private:
    friend struct ZolVsLanFreeProtocolTestAccess;

    // Client verbs.
    int DoIdentify(uint8_t *verb);
    int DoSignOn(uint8_t *verb);
    int DoSignOnEnhanced(uint8_t *verb);
    int DoSignOnEnhanced2(uint8_t *verb);
    int DoPSQry(uint8_t *verb);
    int DoCSQryPending(uint8_t *verb);
    int DoGetClientInfoResp(uint8_t *verb);
    int doGetStats();
    int routeVerb(uint8_t *verb, uint32_t code, uint32_t length);
    int holdVerb(uint8_t *verb, uint32_t length, uint8_t *slot, uint32_t slotSize,
                 uint32_t *heldLength);
    int chooseFromClass(uint8_t *verb, uint32_t code);
    int restoreRouting(uint8_t *verb);
    int pingRouting(uint8_t *verb, uint32_t length);
    int signOffRouting(uint8_t *verb);
    void endOfLoop();
    void clearWakeUp();
    int ProxyVerbToServer(uint8_t *verb);
    int ProxyVerbToStorageAgent(uint8_t *verb);
    int forwardToDestination(uint8_t *verb);
    int releaseToServer();
    int AllowPingFromSignOff() const;

    // Peers.
    int CreateSessionToStorageAgent();
    int GetServerConnectionInfoFromStorageAgent(uint8_t *identify);
    int askAgentWhereTheServerIs(uint8_t *identify);
    int CreateSessionToServer();
    int DoLogon(ProxyDest dest, listenThread_t thread, ZolVsPeerSession *session);
    int signOnToPeer(ProxyDest dest, listenThread_t thread, ZolVsPeerSession *session);
    int CheckSession(ProxyDest dest);
    int SetTxnDestination(ProxyDest dest);
    int sendHeld(ZolVsPeerSession *peer, const uint8_t *held, uint32_t length);
    int Authenticate(const char *node, const char *user, const char *password,
                     ZolVsPeerSession *peer);
    int StartListenThread(listenThread_t thread);
    int waitForListener(listenThread_t thread);
    ZolVsPeerSession *newPeerSession(bool agent);
    void destroyPeer(ZolVsPeerSession *&session, Comm_p *&comm);
    int forwardToClient(uint8_t *verb, const char *who);

    std::atomic<uint32_t> bProtocolEnding{0};
    std::atomic<uint32_t> bServerListening{0};
    std::atomic<uint32_t> bAgentListening{0};
    std::atomic<uint32_t> bSignOffReceived{0};
    std::atomic<uint32_t> bTxnEnded{1};
    std::atomic<uint32_t> bPolicyAppend{0};
    std::atomic<uint32_t> bNoQueryRestore{0};
    std::atomic<int32_t> proxyTxnDest{ProxyDestServer};
    // Successful proxy-node answers of the server (its listener counts
    // them), and their count when the agent was last logged on (client
    // loop only).
    std::atomic<uint32_t> serverProxyChanges{0};
    uint32_t agentLogonProxyChanges = 0;
    // Set by a listener when it starts (cleared when it is started again).
    std::atomic<uint32_t> serverAnnounced{0}, agentAnnounced{0};
    // Listener threads started and not yet returned (their last step).
    std::atomic<int32_t> threadsRunning{0};
    pthread_t serverThread{}, agentThread{};

    ZolVirtualServerLanFreeCU *cu;
    ZolVsLanFreeClock *clock;
    bool ownClock;
    DString hlAddress, llAddress, ssName;
    int pool;
    Comm_p *agentComm = nullptr;
    Comm_p *serverComm = nullptr;
    ZolVsPeerSession *SASessP = nullptr;
    ZolVsPeerSession *SRVSessP = nullptr;
    ZolVirtualServerSession *clientSessP = nullptr;
    bool firstLanFree = true;
    // The peer the client verb being handled was forwarded to (client loop
    // only).
    int routedTo = ProxyDestUnknown;

    // Held verbs: only the client loop reads and writes them.
    uint32_t bBeginTxnHeld = 0;
    uint32_t bGroupHandlerHeld = 0;
    uint8_t heldPing[LF_HELD_PING] = {};
    uint8_t heldBeginTxn[LF_HELD_BEGINTXN] = {};
    uint8_t heldGroupHandler[LF_HELD_GROUPHANDLER] = {};
    uint32_t heldPingLength = 0, heldBeginTxnLength = 0, heldGroupHandlerLength = 0;

    uint8_t lanFreeOptionsStruct[4692] = {};

    // Transfer counters.
    std::atomic<uint64_t> totalToAgent{0}, totalFromAgent{0}, dataToAgent{0}, dataFromAgent{0};
    std::atomic<uint64_t> totalToClient{0}, totalFromClient{0}, dataToClient{0},
        dataFromClient{0};
    std::atomic<uint64_t> totalToServer{0}, totalFromServer{0}, dataToServer{0},
        dataFromServer{0};

    conditionBundle wakeUp{};
};
