// The LAN-free proxy: the client loop and its routing, the peer sessions,
// the logon in the client's name with its password challenge, the
// placement of a held transaction, and the two listener threads.
#include "vserver/lanfree/lanfree_protocol.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "foundation/global_rc.h"
#include "foundation/memory_pools.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "options/policy.h"
#include "platform/sockets.h"
#include "platform/system_info.h"
#include "platform/thread_manager.h"
#include "platform/wire_fields.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/comm_tcp.h"
#include "session/session_ciphers.h"
#include "transforms/crypto.h"
#include "verbs/verb_fields.h"
#include "vserver/core/anchor.h"
#include "vserver/lanfree/lanfree_verbs.h"
#include "vserver/qz/cu_frame.h"

// Relays the verbs of one client session to a server or a storage agent, and the peers' verbs back
// to the client. The client's thread runs ExecuteProtocol, which reads a verb at a time and passes
// it to routeVerb, while each peer has a listener thread that reads its session. A
// begin-transaction verb is held until a later verb shows which peer should get the transaction,
// and is then replayed there first. The threads share the atomic destination, counters and running
// flags, and the wakeUp condition. Identify has to come first, because it creates both peer
// sessions; the agent is logged on later, when CheckSession finds it is needed.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Returned for a verb longer than the slot it must be copied into, and when DoIdentify gets no
// buffer for its replay. Like any non-zero result of routeVerb, it ends the client loop.
constexpr int RC_PROTOCOL = 136;
// Kept apart from other send errors: SetTxnDestination gives up at once on this code, while
// another error from the agent makes it fall back to the server.
constexpr int RC_NO_BUFFER = -72;
constexpr int RC_NOMEM = 102;
constexpr int RC_AUTH_FAILED = 137;
// A broken connection, and a peer that did not answer in time.
constexpr int RC_COMM_FAILURE = -50;
// The message of an internal error (source file, line, text).
constexpr unsigned MSG_INTERNAL = 9999;
// Character set for reading client verbs while there is no server session whose own set could be
// asked. Some readers are given it in every case.
constexpr uint8_t CS_ASCII = 21;
// Bounded waits.
constexpr int START_WAIT_MS = 15000, START_POLL_MS = 250;
// endOfLoop lets the listeners stop by themselves for up to 15 s, looking every 250 ms, before it
// aborts their sessions.
constexpr int END_WAIT_MS = 15000, END_POLL_MS = 250;
// The destructor's last wait for the threads: up to 60 s, with a look each second.
constexpr int TEARDOWN_WAIT_MS = 60000, TEARDOWN_POLL_MS = 1000;
// A peer answers the verbs of its session's setup at once: a step of them
// may take this long at most.
constexpr int ANSWER_WAIT_MS = 60000, ANSWER_POLL_MS = 1000;
// Function-map bits of a peer (most significant bit first).
constexpr uint8_t MAP_SERVER_V42 = 21, MAP_SIGNOFF_ENH = 23, MAP_LANFREE_HSM = 30,
                  MAP_LIMIT_BYTES = 46;
constexpr uint32_t VB_ENDTXNRESP = 0x54, VB_ENDNOQUERYRESTORE = 0x55, VB_SIGNON_ENH2 = 0x2A,
                   VB_MIGRRTRV = 0x37, VB_MIGRRTRVPARTIAL = 0x40, VB_OBJRTRVPARTIAL = 0x49,
                   VB_SIGNONAUTH = 0x16;
// Group actions that settle a held transaction on the server. A group verb with another action is
// held along with the begin.
constexpr uint16_t GROUP_ASSIGNTO = 5, GROUP_REMOVE = 6;

// A code of 0x100 or more has a 12-byte header, a smaller one 4 bytes. The listed counters
// subtract it to get payload: a 1004-byte data verb with a small code counts as 1000 bytes.
uint32_t headerOf(uint32_t code) {
    return code >= 0x100 ? 12 : 4;
}

bool isData(uint32_t code) {
    return code == VS_VB_DATA || code == VS_VB_EXTDATA;
}

// Copied with memcpy because the offset need not be aligned for a 32-bit load. The bytes are taken
// in the machine's own order, with no conversion.
uint32_t getU32(const uint8_t *block, unsigned offset) {
    uint32_t v;
    memcpy(&v, block + offset, sizeof v);
    return v;
}

const char *destName(int dest) {
    return dest == ProxyDestStorAgent ? "ProxyDestStorAgent"
           : dest == ProxyDestServer  ? "ProxyDestServer   "
                                      : "unKnown           ";
}

// The code a CRC verb announces (0 when it is too short to say).
uint32_t crcCovers(const uint8_t *verb) {
    // The covered code is the four bytes at offset 17, so a verb needs 17 + 4 = 21 bytes before it
    // may be read. A shorter one gives 0 instead of a read past its end.
    return cuGetVerbLength(verb) >= 21 ? (uint32_t)GetFour(verb + 17) : 0;
}

// Tells the verbs that, like data verbs, make routeVerb place a held transaction by its management
// class.
bool isInsert(uint32_t code) {
    switch (code) {
    case VS_VB_ARCHINS:
    case VS_VB_BACKINS:
    case VS_VB_BACKINSNORM:
    case VS_VB_ARCHINSNORM:
    case VS_VB_MIGRINSNORM:
    case VS_VB_MIGRINS:
    case VS_VB_BACKINSNORM_ENH:
    case VS_VB_BACKINS_ENH:
        return true;
    default:
        return false;
    }
}

// A thread starts with a plain function and one pointer, so the protocol object travels as that
// pointer. It has to outlive the thread, which is why threads are counted in threadsRunning.
int callListenOnServerInbound(void *self) {
    static_cast<ZolVsLanFreeProtocol *>(self)->ListenOnServerInbound();
    return 0;
}

int callListenOnStorageAgentInbound(void *self) {
    static_cast<ZolVsLanFreeProtocol *>(self)->ListenOnStorageAgentInbound();
    return 0;
}

// The same entry in the shape a plain thread create expects, used when StartListenThread finds no
// thread manager.
void *plainServerThread(void *self) {
    callListenOnServerInbound(self);
    return nullptr;
}

void *plainAgentThread(void *self) {
    callListenOnStorageAgentInbound(self);
    return nullptr;
}

} // namespace

// The size comes back exactly as given. Only the trace text depends on it: 0xFC00 (64512) is
// reported as the usual size, any other as non-default.
int setAgentWindowSize(int size) {
    if (size == 0xFC00)
        TRACE(TR_PROXY, "setAgentWindowSize: new size is %d old size was %d\n", size, size);
    else
        TRACE(TR_PROXY, "setAgentWindowSize: using non-default: %d\n", size);
    return size;
}

// ---- clock ------------------------------------------------------------------------------------

uint64_t ZolVsLanFreeClock::nowMs() {
    timespec t{};
    // Monotonic time, so a change of the system's date neither cuts a wait short nor stretches it.
    // Parts of a millisecond are dropped: 2 s and 345678901 ns give 2345.
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

// Waits for a post, at most ms milliseconds. A post made before the call is still flagged and ends
// the wait at once, so it is not missed. The wait is done a single time and does not say whether a
// post or the timeout ended it, so callers test their own condition again.
void ZolVsLanFreeClock::waitPosted(conditionBundle *cb, int ms) {
    pkAcquireMutex(cb->mutex);
    if (!cb->posted)
        pkTimedWaitCb(cb, ms);
    // The post is taken: the next wait waits for the next one.
    cb->posted = 0;
    pkReleaseMutex(cb->mutex);
}

void ZolVsLanFreeClock::sleepMs(int ms) {
    // Splits the time into seconds and nanoseconds: 1500 ms gives 1 s and 500000000 ns. A signal
    // can end the sleep early and the rest is not made up; the callers loop on nowMs, so that only
    // costs them an extra look.
    timespec t{ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// ---- the watch over a peer's setup -----------------------------------------------------------

ZolVsPeerWatch::ZolVsPeerWatch(ZolVsLanFreeClock *c, Comm_p *comm, int limit)
    : clock(c), peer(comm), ms(limit) {
    // With no peer or no condition bundle no thread is started, and the step simply runs without a
    // time limit.
    if (peer == nullptr || pkInitCb(&cb, 0) != 0)
        return;
    // The watch thread does not read started; only the owner's calls do, so setting it after the
    // thread already runs is no race.
    started = pthread_create(&thread, nullptr, run, this) == 0;
    if (!started) {
        TRACE(TR_PROXY, "ZolVsPeerWatch: the watch could not be started.\n");
        // Deleted here because the destructor returns early when no thread was started.
        pkDeleteCb(&cb);
    }
}

// Ends the watched step. done is set under the mutex that run takes to decide, then the thread is
// woken and joined. After the join it can no longer cut the connection, so the session may be
// closed or handed to a listener. The bundle goes last, since the thread uses its mutex until it
// returns.
ZolVsPeerWatch::~ZolVsPeerWatch() {
    if (!started)
        return;
    pkAcquireMutex(cb.mutex);
    done = true;
    pkReleaseMutex(cb.mutex);
    pkPostCb(&cb);
    pthread_join(thread, nullptr);
    pkDeleteCb(&cb);
}

// Tells whether the watch cut the connection. Callers ask even when the step returned 0, because
// the cut may have come just after the last answer; they then turn the 0 into RC_COMM_FAILURE.
bool ZolVsPeerWatch::expired() {
    if (!started)
        return false;
    pkAcquireMutex(cb.mutex);
    bool out = cut;
    pkReleaseMutex(cb.mutex);
    return out;
}

// Body of the watch thread. It sleeps in slices and looks at done and at the time spent after
// each, so an early or stray wake-up costs one more round and never counts as a timeout.
void *ZolVsPeerWatch::run(void *self) {
    auto *w = static_cast<ZolVsPeerWatch *>(self);
    uint64_t start = w->clock->nowMs();
    for (;;) {
        pkAcquireMutex(w->cb.mutex);
        bool ended = w->done;
        pkReleaseMutex(w->cb.mutex);
        if (ended)
            return nullptr;
        uint64_t spent = w->clock->nowMs() - start;
        if (spent >= (uint64_t)w->ms)
            break;
        uint64_t left = (uint64_t)w->ms - spent;
        // The last slice is shortened to what is left: with a limit of 60000 ms and 59400 spent it
        // waits 600 ms, not a full 1000.
        w->clock->waitPosted(&w->cb, left < ANSWER_POLL_MS ? (int)left : ANSWER_POLL_MS);
    }
    // Decided under the lock the end of the step takes: a step that ended
    // first is never aborted behind it.
    pkAcquireMutex(w->cb.mutex);
    if (!w->done) {
        w->cut = true;
        trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY,
                     "ZolVsPeerWatch: the peer did not answer in %d ms; its connection is cut.\n",
                     w->ms);
        // Under the sockets' lock, as an abort shuts them down; the
        // descriptors stay for the session's thread to close.
        MutexDesc *sockets = commSocketMutex();
        pkAcquireMutex(sockets);
        // Shutting the sockets down makes the session thread's blocked receive return, which is
        // how that thread gets out of its wait. A peer using neither IPv4 nor IPv6 has no socket
        // here, and then only cut records the timeout.
        if (w->peer->useV4 || w->peer->useV6)
            psTcpShutDown(w->peer);
        pkReleaseMutex(sockets);
    }
    pkReleaseMutex(w->cb.mutex);
    return nullptr;
}

// ---- peer sessions ----------------------------------------------------------------------------

ZolVsPeerSession::ZolVsPeerSession(Comm_p *comm, ZolVirtualServerSession *clientSession)
    : ZolVirtualServerSession(comm, 0), client(clientSession) {}

// Peer sessions take their buffers from the client's session. A verb read from one side can thus
// be sent on the other in the same buffer, with no copy and one owner at a time.
uint8_t *ZolVsPeerSession::getSessionBuffer() {
    return client != nullptr ? client->getSessionBuffer() : nullptr;
}

// The receive slot is handled first, even if the buffer is then kept back. While keeping is on, or
// without a client, the buffer is not handed to the client's session; endOfLoop relies on this
// when it aborts a session that a listener is still reading.
void ZolVsPeerSession::returnSessionBuffer(uint8_t *buffer) {
    commSlotClearIf(curRecvSlot, buffer);
    if (buffer == nullptr || keeping.load() || client == nullptr)
        return;
    client->returnSessionBuffer(buffer);
}

// ---- life -------------------------------------------------------------------------------------

ZolVsLanFreeProtocol::ZolVsLanFreeProtocol(ZolVsLanFreeClock *c)
    : cu(new (std::nothrow) ZolVirtualServerLanFreeCU()), clock(c), ownClock(c == nullptr) {
    // A clock passed in stays the caller's; only one made here is deleted by the destructor.
    if (ownClock)
        clock = new ZolVsLanFreeClock();
    // A constructor cannot return an error, so a failed pool is marked with -1 and a failed cu
    // stays null. ExecuteProtocol tests both before it reads anything.
    pool = VUDP_CREATE(2);
    if (pool <= 0) {
        TRACE(TR_PROXY, "DoIdentify: Error allocating memory pool\n");
        pool = -1;
    }
    pkInitCb(&wakeUp, 0);
}

// Raises bProtocolEnding first, so a listener that fails from now on does not abort the client's
// session, and then waits for the threads. If one outlasts the wait, an internal error is reported
// and the shared objects are left in place.
ZolVsLanFreeProtocol::~ZolVsLanFreeProtocol() {
    bProtocolEnding = 1;
    if (threadsRunning.load() != 0) {
        TRACE(TR_PROXY, "Waiting for all threads to complete.\n");
        uint64_t start = clock->nowMs();
        while (threadsRunning.load() != 0 && clock->nowMs() - start < TEARDOWN_WAIT_MS)
            clock->sleepMs(TEARDOWN_POLL_MS);
        if (threadsRunning.load() != 0) {
            if (bServerListening.load())
                nlprintf(MSG_INTERNAL, trSrcFile, __LINE__,
                         "Server listen thread could not be shut down.");
            // threadsRunning can be above zero with neither flag up, for a thread that has not yet
            // raised its flag or has just lowered it. That case is reported with the agent's
            // message, so some message always appears.
            if (bAgentListening.load() || !bServerListening.load())
                nlprintf(MSG_INTERNAL, trSrcFile, __LINE__,
                         "Storage agent listen thread could not be shut down.");
            GlobalRC::Instance()->set(MSG_INTERNAL);
        }
    }
    // Listeners send through clientSessP, so it is cleared only when none is left.
    if (threadsRunning.load() == 0)
        clientSessP = nullptr;
    TRACE(TR_VERBINFO,
          "~ZolVsLanFreeProtocol: Transfer statistics:\n"
          "These will be zero if the client has done cuGetStats()\n"
          "Data bytes sent to agent  :%llu\tfrom agent :%llu\nTotal bytes sent to agent :%llu"
          "\tfrom agent :%llu\n\nData bytes sent to Client :%llu\tfrom Client:%llu\n"
          "Total bytes sent to Client:%llu\tfrom Client:%llu\n\nData bytes sent to Server :%llu"
          "\tfrom Server:%llu\nTotal bytes sent to Server:%llu\tfrom Server:%llu\n",
          (unsigned long long)dataToAgent.load(), (unsigned long long)dataFromAgent.load(),
          (unsigned long long)totalToAgent.load(), (unsigned long long)totalFromAgent.load(),
          (unsigned long long)dataToClient.load(), (unsigned long long)dataFromClient.load(),
          (unsigned long long)totalToClient.load(), (unsigned long long)totalFromClient.load(),
          (unsigned long long)dataToServer.load(), (unsigned long long)dataFromServer.load(),
          (unsigned long long)totalToServer.load(), (unsigned long long)totalFromServer.load());
    // A listener that could not be stopped still uses its session: that
    // one is left as it is rather than freed under it.
    if (threadsRunning.load() == 0) {
        destroyPeer(SRVSessP, serverComm);
        destroyPeer(SASessP, agentComm);
        // The pool goes after both peers, because their comm objects were made from it.
        if (pool != -1)
            VUDP_DESTROY(pool);
        pkDeleteCb(&wakeUp);
        delete cu;
        if (ownClock)
            delete clock;
    }
}

// The session is closed and deleted before the comm object it was built on. Both pointers are
// references to the members and are set to null, so a second call does nothing.
void ZolVsLanFreeProtocol::destroyPeer(ZolVsPeerSession *&session, Comm_p *&comm) {
    if (session != nullptr) {
        session->sessClose();
        session->sessTerm();
        delete session;
        session = nullptr;
    }
    if (comm != nullptr) {
        commDestroyCommMethod(comm);
        comm = nullptr;
    }
}

// ---- the client loop --------------------------------------------------------------------------

int ZolVsLanFreeProtocol::ExecuteProtocol(ZolVirtualServerSession *session) {
    // Runs until a receive fails, a verb's routing returns non-zero or the client signs off, and
    // returns that last result. After the loop endOfLoop runs in each of these cases; the early
    // return for missing memory skips it.
    clientSessP = session;
    if (cu == nullptr || pool == -1)
        return RC_NOMEM;
    int rc = 0;
    for (;;) {
        uint8_t *verb = nullptr;
        rc = session->sessRecvVerb(&verb);
        if (rc != 0) {
            session->returnSessionBuffer(verb);
            break;
        }
        // The loop owns the buffer from here: it sends it or gives it back.
        session->clearCurRecvBufferP(verb);
        // Code and length are read now because routeVerb gives the buffer away, and the counting
        // after it must not touch the verb again.
        uint32_t code = cuGetVerbCode(verb);
        uint32_t length = cuGetVerbLength(verb);
        totalFromClient += length;
        // A verb forwarded is counted for the peer it went to: a listener
        // may change the destination meanwhile (at the peer's end of the
        // transaction).
        routedTo = ProxyDestUnknown;
        rc = routeVerb(verb, code, length);
        // routedTo is set by ProxyVerbToServer and ProxyVerbToStorageAgent. A verb that was held,
        // answered here or sent another way leaves it unknown and is counted by the current
        // destination, where anything but the agent counts as the server.
        int countAs = routedTo != ProxyDestUnknown ? routedTo : proxyTxnDest.load();
        if (countAs == ProxyDestStorAgent) {
            totalToAgent += length;
            if (isData(code))
                dataToAgent += length - headerOf(code);
        } else {
            totalToServer += length;
            if (isData(code))
                dataToServer += length;
        }
        if (rc != 0 || code == VS_VB_SIGNOFF)
            break;
    }
    endOfLoop();
    return rc;
}

// Each branch must part with the verb once: it is sent on or given back to the client's session,
// on error paths too. A held begin has to be placed before a later verb of the transaction is
// forwarded, so that the peer sees the begin first. A non-zero result ends the client loop, so a
// verb that is merely dropped returns 0.
int ZolVsLanFreeProtocol::routeVerb(uint8_t *verb, uint32_t code, uint32_t length) {
    ZolVirtualServerSession *client = clientSessP;
    switch (code) {
    case VS_VB_IDENTIFY:
        return DoIdentify(verb);
    case VS_VB_SIGNON:
        return DoSignOn(verb);
    case VS_VB_SIGNON_ENH:
        return DoSignOnEnhanced(verb);
    case VB_SIGNON_ENH2:
        return DoSignOnEnhanced2(verb);
    case VS_VB_CSQRYPENDING:
        return DoCSQryPending(verb);
    case VS_VB_PSQRY: {
        // The policy query goes to the server, so a held transaction is settled there before it.
        int rc = releaseToServer();
        if (rc != 0) {
            client->returnSessionBuffer(verb);
            return rc;
        }
        return DoPSQry(verb);
    }
    case VS_VERB_GET_CLIENT_INFO_RESP:
        return DoGetClientInfoResp(verb);
    case VS_VB_GETSTATS:
        client->returnSessionBuffer(verb);
        return doGetStats();
    case VS_VB_BEGINTXN:
    case VS_VB_BEGINTXN_ENH: {
        // Nothing is sent yet, because the begin does not show which peer should store the data.
        // The destination is reset to unknown so that the previous transaction's peer is not taken
        // for this one.
        int rc = holdVerb(verb, length, heldBeginTxn, sizeof heldBeginTxn, &heldBeginTxnLength);
        if (rc == 0) {
            bBeginTxnHeld = 1;
            proxyTxnDest = ProxyDestUnknown;
            bTxnEnded = 0;
        }
        return rc;
    }
    case VS_VB_ENDTXN:
    case VS_VB_ENDTXN_ENH: {
        // A transaction that ends while still held had no verb that placed it, so begin and end
        // both go to the server. Once placed, the end follows the destination. bTxnEnded is set
        // even after an error, and AllowPingFromSignOff reads it.
        int rc = releaseToServer();
        if (rc == 0)
            rc = forwardToDestination(verb);
        else
            client->returnSessionBuffer(verb);
        bTxnEnded = 1;
        return rc;
    }
    case VS_VB_TXNMCSETTING: {
        // This verb serves only to choose the peer for a held transaction. It is given back in
        // every case and is not forwarded.
        int rc = bBeginTxnHeld ? chooseFromClass(verb, code) : 0;
        client->returnSessionBuffer(verb);
        return rc;
    }
    case VS_VB_GROUPHANDLER: {
        // The action is two bytes at offset 12, so at least 14 bytes are needed. A shorter verb
        // yields 0, which is neither of the two actions that go straight out.
        uint16_t action = length >= 14 ? (uint16_t)GetTwo(verb + 12) : 0;
        if (action == GROUP_ASSIGNTO || action == GROUP_REMOVE) {
            int rc = releaseToServer();
            if (rc != 0) {
                client->returnSessionBuffer(verb);
                return rc;
            }
            return forwardToDestination(verb);
        }
        // The group verb belongs behind a begin that is still held, so it is kept beside it.
        // SetTxnDestination later sends the begin first and this one second.
        if (bBeginTxnHeld) {
            int rc = holdVerb(verb, length, heldGroupHandler, sizeof heldGroupHandler,
                              &heldGroupHandlerLength);
            if (rc == 0)
                bGroupHandlerHeld = 1;
            return rc;
        }
        ZolVsPeerSession *peer =
            proxyTxnDest.load() == ProxyDestStorAgent ? SASessP : SRVSessP;
        // With no session for the destination the verb is dropped with result 0, so the client
        // loop goes on.
        if (peer == nullptr) {
            TRACE(TR_PROXY, "ExecuteProtocol(%p): SERVER - Not Signing Off; SRVSessP == NULL\n",
                  (void *)this);
            client->returnSessionBuffer(verb);
            return 0;
        }
        if (length <= sizeof heldGroupHandler) {
            memcpy(heldGroupHandler, verb, length);
            heldGroupHandlerLength = length;
        }
        return peer->sessSendVerb(verb);
    }
    case VB_MIGRRTRV:
    case VB_MIGRRTRVPARTIAL: {
        // A retrieve carries no class to look up, so the agent is tried for a held transaction.
        // SetTxnDestination itself moves the transaction to the server if the agent cannot be
        // logged on.
        int rc = bBeginTxnHeld ? SetTxnDestination(ProxyDestStorAgent) : 0;
        if (rc != 0) {
            client->returnSessionBuffer(verb);
            return rc;
        }
        if (SRVSessP != nullptr && SRVSessP->sessTestFuncMap(vsServerFuncMap, MAP_LANFREE_HSM) &&
            proxyTxnDest.load() == ProxyDestStorAgent)
            return ProxyVerbToStorageAgent(verb);
        return ProxyVerbToServer(verb);
    }
    case VS_VB_OBJRTRV:
    case VB_OBJRTRVPARTIAL: {
        // The agent is tried first here too. forwardToDestination then reads the destination
        // again, so after a fallback the retrieve follows its begin to the server.
        int rc = bBeginTxnHeld ? SetTxnDestination(ProxyDestStorAgent) : 0;
        if (rc != 0) {
            client->returnSessionBuffer(verb);
            return rc;
        }
        return forwardToDestination(verb);
    }
    case VS_VB_NOQUERYRESTORE:
    case VS_VB_NOQUERYRESTORE_ENH:
        return restoreRouting(verb);
    case VS_VB_PING:
        return pingRouting(verb, length);
    case VS_VB_SIGNOFF:
        return signOffRouting(verb);
    case VS_VB_CRC: {
        // While a begin is held, and for the listed verbs that the proxy handles itself, the CRC
        // verb is dropped with result 0. Others leave the switch and are forwarded like an
        // ordinary verb.
        uint32_t covered = crcCovers(verb);
        if (bBeginTxnHeld || covered == VS_VB_PING || covered == VS_VB_BEGINTXN ||
            covered == VS_VB_BEGINTXN_ENH || covered == VS_VB_GETSTATS ||
            covered == VS_VB_IDENTIFY || covered == VS_VERB_GET_CLIENT_INFO_RESP ||
            covered == VS_VB_SIGNOFF) {
            client->returnSessionBuffer(verb);
            return 0;
        }
        break;
    }
    default:
        break;
    }
    if (isInsert(code) || isData(code)) {
        if (isData(code))
            dataFromClient += length;
        // The first insert or data verb after a held begin decides the peer. Later ones find
        // nothing held and just follow the destination already set.
        if (bBeginTxnHeld) {
            int rc = chooseFromClass(verb, code);
            if (rc != 0) {
                client->returnSessionBuffer(verb);
                return rc;
            }
        }
        return forwardToDestination(verb);
    }
    // Verbs without a rule of their own settle a held transaction on the server. When nothing is
    // held this does nothing, and the verb follows the current destination, which can be the
    // agent.
    int rc = releaseToServer();
    if (rc != 0) {
        client->returnSessionBuffer(verb);
        return rc;
    }
    return forwardToDestination(verb);
}

// Keeps a copy of the verb in its slot and gives the buffer back; a verb
// longer than its slot is refused, never cut or copied over the slot's end.
int ZolVsLanFreeProtocol::holdVerb(uint8_t *verb, uint32_t length, uint8_t *slot,
                                   uint32_t slotSize, uint32_t *heldLength) {
    int rc = 0;
    if (length > slotSize) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY,
                     "ExecuteProtocol(%p): verb %X of %u bytes is longer than its slot of %u.\n",
                     (void *)this, cuGetVerbCode(verb), length, slotSize);
        rc = RC_PROTOCOL;
    } else {
        memcpy(slot, verb, length);
        *heldLength = length;
    }
    // Given back whether or not it was held, so a caller must not return the buffer again after an
    // error.
    clientSessP->returnSessionBuffer(verb);
    return rc;
}

// Does nothing once the transaction has been placed, so it may be called ahead of any verb.
int ZolVsLanFreeProtocol::releaseToServer() {
    return bBeginTxnHeld ? SetTxnDestination(ProxyDestServer) : 0;
}

// Only an explicit agent destination leads to the agent; an unknown destination means the server.
int ZolVsLanFreeProtocol::forwardToDestination(uint8_t *verb) {
    return proxyTxnDest.load() == ProxyDestStorAgent ? ProxyVerbToStorageAgent(verb)
                                                     : ProxyVerbToServer(verb);
}

// routedTo is set before anything can fail, so ExecuteProtocol counts the verb for this peer
// whatever a listener does to the destination meanwhile. Without a signed-on server session the
// buffer is given back and the -1 ends the client loop. Each verb is flushed at once, so it does
// not sit in the session while the loop waits for the client.
int ZolVsLanFreeProtocol::ProxyVerbToServer(uint8_t *verb) {
    routedTo = ProxyDestServer;
    if (SRVSessP == nullptr || !SRVSessP->sessIsSignedOn()) {
        clientSessP->returnSessionBuffer(verb);
        return -1;
    }
    int rc = SRVSessP->sessSendVerb(verb);
    if (rc == 0)
        SRVSessP->sessFlush();
    return rc;
}

// The agent's counterpart, with the same rules. It does not log the agent on: CheckSession must
// have done that before the destination was set to the agent.
int ZolVsLanFreeProtocol::ProxyVerbToStorageAgent(uint8_t *verb) {
    routedTo = ProxyDestStorAgent;
    if (SASessP == nullptr || !SASessP->sessIsSignedOn()) {
        clientSessP->returnSessionBuffer(verb);
        return -1;
    }
    int rc = SASessP->sessSendVerb(verb);
    if (rc == 0)
        SASessP->sessFlush();
    return rc;
}

// Tells whether a ping may take the place of the sign-off: session type 4 or 5, sign-off seen,
// transaction ended. The peer's own ping then comes back to its listener, which answers with the
// real sign-off and stops.
int ZolVsLanFreeProtocol::AllowPingFromSignOff() const {
    ZolVirtualServerSession *c = clientSessP;
    if (c == nullptr)
        return 0;
    uint8_t type = c->sessGetUint8(vsSessType);
    return (type == 4 || type == 5) && bSignOffReceived.load() == 1 && bTxnEnded.load() == 1;
}

// Places a held transaction by the management class named in the verb. The class number is looked
// up in the policy object, which ListenOnServerInbound fills from the server's policy answers. A
// missing policy or an unknown class counts as not LAN-free and leads to the server. The verb
// stays the caller's, on errors too.
int ZolVsLanFreeProtocol::chooseFromClass(uint8_t *verb, uint32_t code) {
    ZolAnchorVS *anchor = GvsAnchorP;
    auto *policy = anchor != nullptr ? static_cast<policyObject_t *>(anchor->slot[0]) : nullptr;
    uint32_t mcNum = 0, cgNum = 0;
    int archiveFlag = 0;
    int rc;
    // The setting verb covers several kinds of object and carries its own archive flag. For the
    // other verbs the code itself tells archive from the rest, so no flag is asked for.
    if (code == VS_VB_TXNMCSETTING)
        rc = ZolVirtualServerTxnCU::vscuReadMCFromVerb(verb, CS_ASCII, nullptr, &mcNum, &cgNum,
                                                       &archiveFlag);
    else
        rc = ZolVirtualServerTxnCU::vscuReadMCFromVerb(
            verb, SRVSessP != nullptr ? SRVSessP->sessGetUint8(vsPeerCharSet) : CS_ASCII, policy,
            &mcNum, &cgNum, nullptr);
    if (rc != 0)
        return rc;
    S_mclass *mc = policy != nullptr && policy->psqGetMC_N != nullptr
                       ? policy->psqGetMC_N(policy, mcNum, psqOtherNode)
                       : nullptr;
    bool lanFree = false;
    bool hsm = code == VS_VB_MIGRINS || code == VS_VB_MIGRINSNORM;
    // A class answers separately for archive, migration and backup. With arbLanFreeDest 1 and
    // babLanFreeDest 0 in the same class, VS_VB_ARCHINS goes to the agent while VS_VB_BACKINS goes
    // to the server.
    if (mc != nullptr) {
        bool archive = code == VS_VB_ARCHINS || code == VS_VB_ARCHINSNORM ||
                       (code == VS_VB_TXNMCSETTING && archiveFlag == 1);
        if (archive)
            lanFree = mc->arCG != nullptr && mc->arCG->arbLanFreeDest != 0;
        else if (hsm)
            lanFree = mc->mcExtFlag != 0;
        else
            lanFree = mc->baCG != nullptr && mc->baCG->babLanFreeDest != 0;
    }
    // For migration the class alone is not enough: the server must also announce the
    // MAP_LANFREE_HSM bit, and without a server session the answer is no.
    if (lanFree && hsm)
        lanFree = SRVSessP != nullptr && SRVSessP->sessTestFuncMap(vsServerFuncMap, MAP_LANFREE_HSM);
    // The test flag overrides the class and the migration check. It does not override
    // SetTxnDestination's fallback, and a verb whose class could not be read has already returned
    // above.
    bool forced = TEST_FORCELANFREEDEST.set != 0;
    if (forced)
        TRACE(TR_PROXY,
              "ExecuteProtocol(%p):FORCELANFREEDEST test flag set. Forcing dest to StorAgent.\n",
              (void *)this);
    if (forced || lanFree) {
        TRACE(TR_PROXY,
              "ExecuteProtocol(%p):In deferred txn MC has bLanFreeDest=TRUE. Set dest to "
              "StorAgent.\n",
              (void *)this);
        rc = SetTxnDestination(ProxyDestStorAgent);
        // The destination is read again because a result of 0 can also mean that the agent failed
        // and the server took the transaction.
        if (rc == 0 && firstLanFree && proxyTxnDest.load() == ProxyDestStorAgent) {
            firstLanFree = false;
            TRACE(TR_PROXY, "ExecuteProtocol(%p): the transaction goes LAN-free.\n", (void *)this);
        }
        return rc;
    }
    TRACE(TR_PROXY,
          "ExecuteProtocol(%p):In deferred txn MC has bLanFreeDest=FALSE. Set dest to Server.\n",
          (void *)this);
    return SetTxnDestination(ProxyDestServer);
}

int ZolVsLanFreeProtocol::restoreRouting(uint8_t *verb) {
    // While this is set, an end of transaction from the agent leaves the destination where it is.
    // The agent's end-of-restore verb clears it, so a restore running over several transactions
    // stays with one peer.
    bNoQueryRestore = 1;
    // A server without this function bit gets the verb exactly as the client sent it, with no
    // fields read or inserted.
    if (SRVSessP == nullptr || !SRVSessP->sessTestFuncMap(vsServerFuncMap, MAP_SERVER_V42)) {
        TRACE(TR_RESTORE, "ExecuteProtocol(%p): server is not MAP_SERVER_V42 or higher.\n",
              (void *)this);
        proxyTxnDest = ProxyDestServer;
        return ProxyVerbToServer(verb);
    }
    uint8_t processLAN = 0, restart = 0;
    nfDate stamp{};
    if (int rc = ZolVirtualServerTxnCU::vscuReadRestInfoFromVerb(verb, &processLAN, &restart,
                                                                 &stamp)) {
        // A verb too short for its fields goes nowhere: the session ends.
        trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY,
                     "ExecuteProtocol(%p): a no-query restore verb too short for its fields.\n",
                     (void *)this);
        clientSessP->returnSessionBuffer(verb);
        return rc;
    }
    // A restart value of 2 goes to the server as it is. CheckSession first logs on again if the
    // server's listener has ended.
    if (restart == 2) {
        int rc = CheckSession(ProxyDestServer);
        if (rc != 0) {
            clientSessP->returnSessionBuffer(verb);
            return rc;
        }
        return ProxyVerbToServer(verb);
    }
    nfDate minus{};
    dateSetMinusInfinite(&minus);
    ZolVsPeerSession *peer;
    // The two dates are compared as raw bytes, which is why both start out zeroed. A stamp of
    // minus infinity means the server and any other the agent; the test flag picks the agent
    // whatever the stamp says.
    if (TEST_FORCELANFREEDEST.set == 0 && memcmp(&stamp, &minus, sizeof stamp) == 0) {
        TRACE(TR_PROXY, "ExecuteProtocol(%p): timeStamp == minusInfinite. Set dest to Server.\n",
              (void *)this);
        proxyTxnDest = ProxyDestServer;
        peer = SRVSessP;
    } else {
        TRACE(TR_PROXY,
              "ExecuteProtocol(%p): timeStamp != minusInfinite. Set dest to StorAgent.\n",
              (void *)this);
        proxyTxnDest = ProxyDestStorAgent;
        // There is no fallback here, unlike in SetTxnDestination: if the agent cannot be logged
        // on, the error goes up and ends the client loop. On success SASessP has a running
        // listener.
        int rc = CheckSession(ProxyDestStorAgent);
        if (rc != 0) {
            TRACE(TR_RESTORE,
                  "ExecuteProtocol(%p): CheckSession to Storage Agent failed with rc = %d.\n",
                  (void *)this, rc);
            clientSessP->returnSessionBuffer(verb);
            return rc;
        }
        peer = SASessP;
    }
    // The verb is changed inside its own buffer, so the limit passed is the size of a whole pool
    // buffer, not the verb's length. ssName is the name the agent gave in its configuration
    // answer, and the last argument depends on whether the chosen peer has the MAP_LIMIT_BYTES
    // bit.
    int rc = ZolVirtualServerTxnCU::vscuInsertRestInfoIntoVerb(
        verb, JyxccSession::poolBufferSize(), peer->sessGetUint8(vsPeerCharSet), nullptr, &ssName,
        peer->sessTestFuncMap(vsServerFuncMap, MAP_LIMIT_BYTES) ? 1 : 0);
    if (rc != 0) {
        clientSessP->returnSessionBuffer(verb);
        return rc;
    }
    return peer == SASessP ? ProxyVerbToStorageAgent(verb) : ProxyVerbToServer(verb);
}

// Forwards a ping and, if the connection turns out to be broken, logs on to the peer again and
// sends it once more. The copy is needed because the first send gives the buffer away.
int ZolVsLanFreeProtocol::pingRouting(uint8_t *verb, uint32_t length) {
    if (length > sizeof heldPing) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY,
                     "ExecuteProtocol(%p): Ping of %u bytes refused.\n", (void *)this, length);
        clientSessP->returnSessionBuffer(verb);
        return RC_PROTOCOL;
    }
    memcpy(heldPing, verb, length);
    heldPingLength = length;
    int rc = forwardToDestination(verb);
    // Results from -49 up are final, among them 0 and the -1 of a peer that is not signed on.
    // RC_COMM_FAILURE (-50) and anything below lead to the second try.
    if (rc >= -49)
        return rc;
    // Read once, so that the logon and the choice of peer agree even if a listener moves the
    // destination in between. If the logon fails, the caller gets the first send's error.
    int dest = proxyTxnDest.load();
    if (CheckSession(dest == ProxyDestStorAgent ? ProxyDestStorAgent : ProxyDestServer) != 0)
        return rc;
    ZolVsPeerSession *peer = dest == ProxyDestStorAgent ? SASessP : SRVSessP;
    uint8_t *copy = SASessP != nullptr ? SASessP->getSessionBuffer() : clientSessP->getSessionBuffer();
    if (copy == nullptr)
        return RC_NO_BUFFER;
    memcpy(copy, heldPing, heldPingLength);
    rc = peer->sessSendVerb(copy);
    if (rc == 0)
        peer->sessFlush();
    return rc;
}

// Deals with the server's side of the sign-off; the agent is signed off in endOfLoop.
// bSignOffReceived is raised first, because a listener takes a peer's ping as the cue to sign off
// only when it is set. With no signed-on server there is nobody to tell, and 0 is returned.
int ZolVsLanFreeProtocol::signOffRouting(uint8_t *verb) {
    bSignOffReceived = 1;
    if (SRVSessP == nullptr) {
        TRACE(TR_PROXY, "ExecuteProtocol(%p): SERVER - Not Signing Off; SRVSessP == NULL\n",
              (void *)this);
        clientSessP->returnSessionBuffer(verb);
        return 0;
    }
    if (!SRVSessP->sessIsSignedOn()) {
        TRACE(TR_PROXY, "ExecuteProtocol(%p): SERVER - Not Signing Off; We're not Signed On\n",
              (void *)this);
        clientSessP->returnSessionBuffer(verb);
        return 0;
    }
    // Such a server gets an enhanced sign-off in place of the client's verb. Its listener stops
    // when the server's own VS_VB_SIGNOFF_ENH arrives.
    if (SRVSessP->sessTestFuncMap(vsServerFuncMap, MAP_SIGNOFF_ENH)) {
        clientSessP->returnSessionBuffer(verb);
        int rc = cu->vscuSendSignOffEnhanced(SRVSessP);
        if (rc == 0)
            SRVSessP->sessFlush();
        return rc;
    }
    // Here the ping goes out instead of the client's verb. When the server's ping returns,
    // ListenOnServerInbound sends the sign-off and ends.
    if (AllowPingFromSignOff()) {
        clientSessP->returnSessionBuffer(verb);
        int rc = cu->vscuSendPing(SRVSessP);
        if (rc == 0)
            SRVSessP->sessFlush();
        return rc;
    }
    TRACE(TR_PROXY, "ExecuteProtocol(%p): SERVER - Sending Regular SignOff()\n", (void *)this);
    return ProxyVerbToServer(verb);
}

// The listeners post the bundle under its mutex: a post is taken back
// under it too.
void ZolVsLanFreeProtocol::clearWakeUp() {
    pkAcquireMutex(wakeUp.mutex);
    wakeUp.posted = 0;
    pkReleaseMutex(wakeUp.mutex);
}

// Shuts both peers down once the client loop is over: sign off the agent, ping the server if the
// client left without signing off, wait for the listeners, then close or abort the sessions.
// bProtocolEnding goes up first, so a listener that sees its peer go away now does not abort the
// client's session.
void ZolVsLanFreeProtocol::endOfLoop() {
    bProtocolEnding = 1;
    if (SASessP != nullptr && SASessP->sessIsSignedOn()) {
        // The listeners post this bundle when they start, and an old post would end the wait below
        // at once.
        clearWakeUp();
        int rc;
        if (SASessP->sessTestFuncMap(vsServerFuncMap, MAP_SIGNOFF_ENH)) {
            TRACE(TR_PROXY, "ExecuteProtocol(%p): STAGENT - Sending Enhanced SignOff()\n",
                  (void *)this);
            rc = cu->vscuSendSignOffEnhanced(SASessP);
        } else if (AllowPingFromSignOff()) {
            rc = cu->vscuSendPing(SASessP);
        } else {
            rc = cu->vscuSendSignOff(SASessP);
        }
        if (rc == 0)
            SASessP->sessFlush();
        // Short wait for the agent's listener, which posts when it ends. Running out of time is
        // harmless, because the flags are polled again further down.
        clock->waitPosted(&wakeUp, END_POLL_MS);
    } else if (SASessP == nullptr) {
        TRACE(TR_PROXY, "ExecuteProtocol(%p): STAGENT - Not Signing Off; SASessP == NULL\n",
              (void *)this);
    } else {
        TRACE(TR_PROXY, "ExecuteProtocol(%p): STAGENT - Not Signing Off; We are not Signed On\n",
              (void *)this);
    }
    if (!bSignOffReceived.load() && SRVSessP != nullptr && SRVSessP->sessIsSignedOn() &&
        clientSessP != nullptr) {
        uint8_t type = clientSessP->sessGetUint8(vsSessType);
        if (type == 4 || type == 5) {
            // Raised before the ping is sent, so that the server's listener answers the returning
            // ping with a sign-off instead of passing it to the client.
            bSignOffReceived = 1;
            TRACE(TR_PROXY,
                  "ExecuteProtocol(%p): SERVER - Did not receive a Sign Off.  Sending Ping\n",
                  (void *)this);
            if (cu->vscuSendPing(SRVSessP) == 0)
                SRVSessP->sessFlush();
        }
    }
    // A listener normally stops on its peer's answer to the sign-off. The limit keeps a silent
    // peer from holding up the end for more than about 15 s.
    uint64_t start = clock->nowMs();
    while ((bServerListening.load() || bAgentListening.load()) &&
           clock->nowMs() - start < END_WAIT_MS)
        clock->sleepMs(END_POLL_MS);
    // A listener still running is woken by the abort of its session; the
    // buffer it holds then stays out of the pool.
    ZolVsPeerSession *peers[2] = {SRVSessP, SASessP};
    // A session whose listener still runs may not be closed under it and is aborted instead; only
    // a session without a reader is closed. The order of the two arrays must match.
    bool listening[2] = {bServerListening.load() != 0, bAgentListening.load() != 0};
    for (int i = 0; i < 2; i++) {
        if (peers[i] == nullptr)
            continue;
        if (listening[i]) {
            peers[i]->keepBuffers(true);
            peers[i]->sessAbort();
        } else {
            peers[i]->sessClose();
        }
    }
}

// ---- client verbs -----------------------------------------------------------------------------

int ZolVsLanFreeProtocol::DoIdentify(uint8_t *verb) {
    // The client's verb is reduced to its 4-byte header. Its buffer goes back now, and the header
    // is copied into a fresh buffer at the end to serve as the identify for the server.
    uint8_t header[4];
    memcpy(header, verb, 4);
    clientSessP->returnSessionBuffer(verb);
    // Has to come before the agent's session is made: the answer fills lanFreeOptionsStruct, from
    // which CreateSessionToStorageAgent takes the method, address and port.
    int rc = cu->vscuSendGetClientInfo(clientSessP);
    if (rc != 0)
        return rc;
    clientSessP->sessFlush();
    DString verifier;
    rc = cu->vscuGetGetClientInfoResp(clientSessP, nullptr, CS_ASCII, &verifier,
                                      lanFreeOptionsStruct);
    if (rc != 0)
        return rc;
    // An empty verifier does not overwrite one stored earlier.
    if (*verifier.getAsString() != '\0')
        clientSessP->sessSetString(vsVerifier, verifier);
    uint8_t identify[VS_IDENTIFY_RAW_MAX] = {};
    // The agent is asked where the server is, so its session comes first. CreateSessionToServer
    // needs the address and port texts that this exchange stores.
    rc = CreateSessionToStorageAgent();
    if (rc == 0)
        rc = GetServerConnectionInfoFromStorageAgent(identify);
    if (rc != 0)
        return rc;
    // The client is answered with the agent's identify response, passed on as raw bytes, before
    // the server is contacted.
    cu->vscuSendSAIdentifyResponse(clientSessP, identify);
    clientSessP->sessFlush();
    rc = CreateSessionToServer();
    if (rc != 0)
        return rc;
    // Started before the identify is sent, because the server's response is read by the listener,
    // which also stores the server's character set and function map.
    rc = StartListenThread(listenOnServer);
    if (rc != 0)
        return rc;
    uint8_t *copy = clientSessP->getSessionBuffer();
    if (copy == nullptr)
        return RC_PROTOCOL;
    memcpy(copy, header, 4);
    return ProxyVerbToServer(copy);
}

// Keeps what the client says about itself in its session and passes the verb on to the server
// unchanged. signOnToPeer later takes the platform, session type, owner, match characters and
// function map from there to log on elsewhere in the client's name.
int ZolVsLanFreeProtocol::DoSignOn(uint8_t *verb) {
    vsSignOn_t on{};
    uint8_t cs = SRVSessP != nullptr ? SRVSessP->sessGetUint8(vsPeerCharSet) : CS_ASCII;
    int rc = cu->vscuGetSignOn(clientSessP, verb, cs, &on);
    if (rc != 0) {
        clientSessP->returnSessionBuffer(verb);
        return rc;
    }
    ZolVirtualServerSession *c = clientSessP;
    c->sessSetString(vsPlatform, on.platform);
    c->sessSetUint8(vsSessType, on.sessType);
    c->sessSetUint8(vsIdType, on.idType);
    c->sessSetString(vsNodeName, on.id);
    c->sessSetString(vsOwner, on.owner);
    c->sessSetUint8(vsMatchMethod, on.matchMethod);
    c->sessSetString(vsLanguage, on.language);
    c->sessSetChar(vsAnyMatchChar, *on.anyMatchChar.getAsString());
    c->sessSetChar(vsExactMatchChar, *on.exactMatchChar.getAsString());
    c->sessSetFuncMap(vsClientFuncMap, on.funcMap);
    return ProxyVerbToServer(verb);
}

// Stores the user id, application type and requested authorities, which signOnToPeer repeats in
// its own enhanced sign-on. The verb itself goes on unchanged.
int ZolVsLanFreeProtocol::DoSignOnEnhanced(uint8_t *verb) {
    vsSignOnEnhanced_t enh{};
    uint8_t cs = SRVSessP != nullptr ? SRVSessP->sessGetUint8(vsPeerCharSet) : CS_ASCII;
    int rc = cu->vscuGetSignOnEnhanced(clientSessP, verb, cs, &enh);
    if (rc != 0) {
        clientSessP->returnSessionBuffer(verb);
        return rc;
    }
    clientSessP->sessSetString(vsUserId, enh.userId);
    clientSessP->sessSetUint8(vsApplType, enh.applType);
    clientSessP->sessSetUint16(vsReqUseridAuths, enh.reqUseridAuths);
    return ProxyVerbToServer(verb);
}

// Stores the same three values as DoSignOnEnhanced and also tries to add the IP text of the server
// connection to the verb. If no address is found, or it would take the verb past 0xFFFF bytes, the
// verb goes on as the client sent it.
int ZolVsLanFreeProtocol::DoSignOnEnhanced2(uint8_t *verb) {
    DString user;
    uint8_t appl = 0;
    uint16_t auths = 0;
    uint8_t cs = SRVSessP != nullptr ? SRVSessP->sessGetUint8(vsPeerCharSet) : CS_ASCII;
    int rc = cu->vscuGetSignOnEnhanced2(clientSessP, verb, cs, &user, &appl, &auths);
    if (rc != 0) {
        clientSessP->returnSessionBuffer(verb);
        return rc;
    }
    clientSessP->sessSetString(vsUserId, user);
    clientSessP->sessSetUint8(vsApplType, appl);
    clientSessP->sessSetUint16(vsReqUseridAuths, auths);
    char ip[128] = {};
    int got = serverComm != nullptr ? psTcpGetIpString(serverComm, ip) : -1;
    if (got == 0 && ip[0] != '\0') {
        TRACE(TR_PROXY, "DoSignOnEnhanced2(): ipString %s\n", ip);
        uint32_t length = cuGetVerbLength(verb);
        // Field offsets in this verb count from byte 53. The address is appended at the end, so a
        // verb of 153 bytes gives it the offset 100. Offset and length go to bytes 33 and 35, and
        // the header is rewritten last because it must hold the new total.
        uint32_t used = length - 53;
        uint32_t ipLength = 0;
        if (length + strlen(ip) <= 0xFFFF) {
            cuInsertVerb(KIND_DELIMITER, ENC_PLAIN, ip, verb + length, &ipLength,
                         clientSessP->sessGetUint8(vsIdType) == 1, cs, 0);
            SetTwo(verb + 33, (unsigned short)used);
            SetTwo(verb + 35, (unsigned short)ipLength);
            cuSetVerbHeader(verb, VB_SIGNON_ENH2, length + ipLength);
        }
    } else {
        TRACE(TR_PROXY, "Failed to resolve host for SignOnEnhanced2 verb, rc = %d\n", got);
    }
    return ProxyVerbToServer(verb);
}

// With flag 1 and a high-level address given, the query is built anew with the IP text of the
// server connection in place of the client's address. In other cases, or if no IP text is
// available, the client's own verb is forwarded.
int ZolVsLanFreeProtocol::DoCSQryPending(uint8_t *verb) {
    DString node, hl, ll;
    uint32_t flag = 0;
    int rc = cu->vscuGetCSQryPending(clientSessP, CS_ASCII, verb, &node, &flag, &hl, &ll, nullptr);
    if (rc != 0) {
        clientSessP->returnSessionBuffer(verb);
        return rc;
    }
    if (flag == 1 && *hl.getAsString() != '\0') {
        char ip[128] = {};
        int got = serverComm != nullptr ? psTcpGetIpString(serverComm, ip) : -1;
        if (got == 0 && ip[0] != '\0') {
            clientSessP->returnSessionBuffer(verb);
            TRACE(TR_PROXY, "DoCSQryPending: will use %s ip address\n", ip);
            if (SRVSessP == nullptr || !SRVSessP->sessIsSignedOn())
                return -1;
            rc = cu->vscuSendCSQryPending(SRVSessP, SRVSessP->sessGetUint8(vsPeerCharSet),
                                          node.getAsString(), flag, ip, ll.getAsString());
            if (rc == 0)
                SRVSessP->sessFlush();
            return rc;
        }
        TRACE(TR_PROXY, "DoCSQryPending: failed to resolve host %s, rc = %d\n", hl.getAsString(),
              got);
    }
    return ProxyVerbToServer(verb);
}

// Replaces the client's query with the enhanced one, which adds the storage agent's name. ssName
// comes from the agent's configuration answer, so DoIdentify must have run before.
int ZolVsLanFreeProtocol::DoPSQry(uint8_t *verb) {
    DString node;
    int rc = cu->vscuGetPSQry(clientSessP, CS_ASCII, verb, &node);
    clientSessP->returnSessionBuffer(verb);
    if (rc != 0)
        return rc;
    TRACE(TR_PROXY, "DoPSQry: Replacing VB_PSQry from client with VB_PSQryEnhanced verb and "
                    "proxy to server\n");
    if (SRVSessP == nullptr || !SRVSessP->sessIsSignedOn())
        return -1;
    rc = cu->vscuSendPSQryEnhanced(SRVSessP, SRVSessP->sessGetUint8(vsPeerCharSet),
                                   node.getAsString(), ssName.getAsString());
    if (rc == 0)
        SRVSessP->sessFlush();
    return rc;
}

// Takes the client's answer to the request that ListenOnServerInbound sends when the server
// challenges it. It refreshes the option block and the verifier, which Authenticate later uses as
// the password, and it is not forwarded.
int ZolVsLanFreeProtocol::DoGetClientInfoResp(uint8_t *verb) {
    DString verifier;
    uint8_t cs = SRVSessP != nullptr ? SRVSessP->sessGetUint8(vsPeerCharSet) : CS_ASCII;
    int rc = cu->vscuGetGetClientInfoResp(clientSessP, verb, cs, &verifier, lanFreeOptionsStruct);
    clientSessP->returnSessionBuffer(verb);
    if (rc == 0 && *verifier.getAsString() != '\0')
        clientSessP->sessSetString(vsVerifier, verifier);
    return rc;
}

// Answers from the agent's counters alone and then sets them to zero, so each query covers the
// time since the one before. The client and server counters run on until the destructor traces
// them.
int ZolVsLanFreeProtocol::doGetStats() {
    int rc = cu->vscuGetStatsResp(clientSessP, totalToAgent.load(), totalFromAgent.load(),
                                  dataToAgent.load(), dataFromAgent.load());
    if (rc == 0)
        clientSessP->sessFlush();
    totalToAgent = 0;
    totalFromAgent = 0;
    dataToAgent = 0;
    dataFromAgent = 0;
    return rc;
}

// ---- peers ------------------------------------------------------------------------------------

ZolVsPeerSession *ZolVsLanFreeProtocol::newPeerSession(bool agent) {
    // A reference to the member, so the comm object is recorded even if the session below cannot
    // be allocated. destroyPeer then still frees it.
    Comm_p *&comm = agent ? agentComm : serverComm;
    comm = commNewCommMethod(pool);
    if (comm == nullptr) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY,
                     agent ? "CreateSessiontoStorageAgent: Error: Insufficient memory to allocate "
                             "comm object.\n"
                           : "CreateSessionToServer: Error: Insufficient memory to allocate comm "
                             "object.\n");
        return nullptr;
    }
    return new (std::nothrow) ZolVsPeerSession(comm, clientSessP);
}

namespace {

// Fills the TCP options for either peer. Port, address and window come from the caller because
// they differ: the agent's from the option block, the server's port and address from the agent's
// answer. The rest is shared.
void fillTcp(tcpCommInfo_t *b, const uint8_t *opts, int port, const char *address, int window) {
    memset(b, 0, sizeof *b);
    b->serverPort = port;
    b->clientPort = (int32_t)getU32(opts, LF_OPT_TCP_VALUE);
    memcpy(b->icssName, opts + LF_OPT_TCP_TEXT, sizeof b->icssName);
    // At most 64 characters are copied, and snprintf ends the text within the field whatever the
    // length of the address.
    snprintf(b->serverAddress, sizeof b->serverAddress, "%.64s", address);
    b->windowSize = window;
    b->buffSize = (int32_t)getU32(opts, LF_OPT_TCP_BUFFSIZE);
    b->tcpDebug = (int32_t)getU32(opts, LF_OPT_TCP_DEBUG);
    b->noDelay = (int32_t)getU32(opts, LF_OPT_TCP_NODELAY);
}

} // namespace

// Opens the way to the agent with the method from the client's options: 1 and 6 are TCP, 2 a named
// pipe, 3 shared memory. No verb is exchanged yet. The comm method and its options must be loaded
// before sessInit and sessOpen.
int ZolVsLanFreeProtocol::CreateSessionToStorageAgent() {
    SASessP = newPeerSession(true);
    if (SASessP == nullptr)
        return RC_NOMEM;
    SASessP->sessSetBool(vsLargeVerbs, clientSessP->sessGetBool(vsLargeVerbs));
    uint32_t method = getU32(lanFreeOptionsStruct, LF_OPT_LANFREE_METHOD);
    switch (method) {
    case 1:
    case 6: {
        tcpCommInfo_t b;
        char address[65];
        // The option field may use all 64 bytes without a terminator, so one is added in the 65th.
        memcpy(address, lanFreeOptionsStruct + LF_OPT_LANFREE_ADDRESS, 64);
        address[64] = '\0';
        fillTcp(&b, lanFreeOptionsStruct, (int)getU32(lanFreeOptionsStruct, LF_OPT_LANFREE_PORT),
                address, setAgentWindowSize((int)getU32(lanFreeOptionsStruct, LF_OPT_TCP_WINDOW)));
        commLoad(agentComm, (uint16_t)method);
        TcpLoadCommObjOptions(agentComm, &b);
        break;
    }
    case 2: {
        npCommInfo_t b{};
        snprintf(b.pipeName, sizeof b.pipeName, "%s", "\\\\.\\pipe\\lanfree");
        commLoad(agentComm, 2);
        NpLoadCommObjOptions(agentComm, &b);
        break;
    }
    case 3: {
        shmCommInfo_t b{};
        b.port = (int32_t)getU32(lanFreeOptionsStruct, LF_OPT_LANFREE_SHMPORT);
        commLoad(agentComm, 3);
        ShmLoadCommObjOptions(agentComm, &b, nullptr);
        break;
    }
    // No comm method is loaded for an unknown number; the result is then whatever sessOpen
    // returns.
    default:
        TRACE(TR_PROXY, "Invalid lanfree comm method %d specified.\n", (int)method);
        break;
    }
    SASessP->sessInit();
    return SASessP->sessOpen();
}

// Asks the agent for the server's address and closes the connection again. The session object
// stays and is opened anew by DoLogon when a transaction first needs the agent.
int ZolVsLanFreeProtocol::GetServerConnectionInfoFromStorageAgent(uint8_t *identify) {
    int rc;
    {
        // The inner block ends the watch before sessClose is called, so the watch thread cannot be
        // working on the comm object while it is being closed.
        ZolVsPeerWatch watch(clock, agentComm, ANSWER_WAIT_MS);
        rc = askAgentWhereTheServerIs(identify);
        if (watch.expired() && rc == 0)
            rc = RC_COMM_FAILURE;
    }
    if (rc != 0)
        return rc;
    return SASessP->sessClose();
}

// Sends identify, configuration query and sign-off in that order. The character set from the first
// answer is needed to read the texts in the second, which fill hlAddress, llAddress and ssName.
// The raw identify response is copied out for the client, into a buffer DoIdentify makes
// VS_IDENTIFY_RAW_MAX bytes long.
int ZolVsLanFreeProtocol::askAgentWhereTheServerIs(uint8_t *identify) {
    int rc = cu->vscuSendIdentify(SASessP);
    if (rc == 0)
        rc = SASessP->sessFlush();
    vsIdentifyResp_t id{};
    if (rc == 0)
        rc = cu->vscuGetIdentifyResp(SASessP, nullptr, &id);
    if (rc != 0)
        return rc;
    memcpy(identify, id.raw, id.rawLength);
    rc = cu->vscuSendQueryConfig(SASessP);
    if (rc == 0)
        rc = SASessP->sessFlush();
    if (rc != 0)
        return rc;
    SASessP->sessSetUint8(vsPeerCharSet, id.charSet);
    rc = cu->vscuGetQueryConfigResp(SASessP, id.charSet, &hlAddress, &llAddress, &ssName);
    if (rc != 0)
        return rc;
    rc = cu->vscuSendSignOff(SASessP);
    if (rc == 0)
        rc = SASessP->sessFlush();
    return rc;
}

// Opens a connection to the server at the address the agent named, so the agent must have been
// asked first. Signing on is left to the client's own verbs; DoLogon does it only when a session
// has to be made again.
int ZolVsLanFreeProtocol::CreateSessionToServer() {
    SRVSessP = newPeerSession(false);
    if (SRVSessP == nullptr)
        return RC_NOMEM;
    char portText[32];
    snprintf(portText, sizeof portText, "%.31s", llAddress.getAsString());
    tcpCommInfo_t b;
    // The agent's port text: a number of 1 to 65535, else no port (the open
    // then fails).
    char *end = nullptr;
    unsigned long port = strtoul(portText, &end, 10);
    // The whole text must be a number: 1500 is taken, while 1500x, 70000 and an empty text all
    // give 0.
    if (end == portText || *end != '\0' || port > 65535)
        port = 0;
    fillTcp(&b, lanFreeOptionsStruct, (int)port, hlAddress.getAsString(),
            (int)getU32(lanFreeOptionsStruct, LF_OPT_TCP_WINDOW));
    // The server is reached over TCP in any case: 6 selects IPv6, and every other method in the
    // options, shared memory included, means IPv4.
    uint16_t method = 1;
    if (getU32(lanFreeOptionsStruct, LF_OPT_COMMMETHOD) == 6) {
        TRACE(TR_PROXY, "CreateSessionToServer: Using comm method TCP/IP v6\n");
        method = 6;
    } else {
        TRACE(TR_PROXY, "CreateSessionToServer: Using comm method TCP/IP v4\n");
    }
    commLoad(serverComm, method);
    TcpLoadCommObjOptions(serverComm, &b);
    SRVSessP->sessInit();
    return SRVSessP->sessOpen();
}

// Opens the session, signs on in the client's name and starts the listener. The listener must come
// last, because signOnToPeer reads the peer's answers itself and a second reader would take them
// away.
int ZolVsLanFreeProtocol::DoLogon(ProxyDest dest, listenThread_t thread,
                                  ZolVsPeerSession *session) {
    int rc = session->sessOpen();
    if (rc != 0) {
        clearWakeUp();
        return rc;
    }
    {
        // The listener takes the session over only once the watch has
        // ended.
        ZolVsPeerWatch watch(clock, session == SASessP ? agentComm : serverComm,
                             ANSWER_WAIT_MS);
        rc = signOnToPeer(dest, thread, session);
        if (watch.expired()) {
            // Closed here, so that a later logon opens it afresh.
            session->sessClose();
            if (rc == 0)
                rc = RC_COMM_FAILURE;
        }
    }
    if (rc != 0)
        return rc;
    // An old post is cleared before the thread starts. Cleared later, it could wipe out the post
    // with which the new listener announces itself.
    clearWakeUp();
    rc = StartListenThread(thread);
    if (rc == 0)
        rc = waitForListener(thread);
    TRACE(TR_PROXY, "DoLogon: ProxyDest = %d, rc = %d\n", (int)dest, rc);
    return rc;
}

// Logs on to a peer with what the client's sign-on verbs left in its session. It runs under
// DoLogon's watch, since each answer is waited for. A non-zero result from the peer becomes the
// return code, and if the peer asks for authentication the stored verifier is used as the
// password.
int ZolVsLanFreeProtocol::signOnToPeer(ProxyDest dest, listenThread_t thread,
                                       ZolVsPeerSession *session) {
    int rc;
    vsIdentifyResp_t id{};
    rc = cu->vscuSendIdentify(session);
    if (rc == 0)
        rc = session->sessFlush();
    if (rc == 0)
        rc = cu->vscuGetIdentifyResp(session, nullptr, &id);
    if (rc != 0)
        return rc;
    // Set before the sign-on verbs are built. The function map is also what signOffRouting and
    // endOfLoop consult later.
    session->sessSetUint8(vsPeerCharSet, id.charSet);
    session->sessSetFuncMap(vsServerFuncMap, id.funcMap);

    ZolVirtualServerSession *c = clientSessP;
    uint8_t sessType = c->sessGetUint8(vsSessType);
    // Type 5 is signed on at the agent as type 4, while the server is given the client's type
    // unchanged.
    if (dest == ProxyDestStorAgent && sessType == 5)
        sessType = 4;
    char any = c->sessGetChar(vsAnyMatchChar), exact = c->sessGetChar(vsExactMatchChar);
    vsPeerSignOn_t on{};
    on.charSet = id.charSet;
    // The version byte follows the id type: 0x67 for type 1, 0x66 for the others.
    on.version = c->sessGetUint8(vsIdType) == 1 ? 0x67 : 0x66;
    on.platform = c->sessGetString(vsPlatform).getAsString();
    on.sessType = sessType;
    on.idType = c->sessGetUint8(vsIdType);
    on.id = c->sessGetString(vsOwnNodeName).getAsString();
    on.owner = c->sessGetString(vsOwner).getAsString();
    on.matchMethod = c->sessGetUint8(vsMatchMethod);
    on.language = c->sessGetString(vsLanguage).getAsString();
    on.anyMatch = any;
    on.exactMatch = exact;
    on.funcMap = c->sessGetFuncMap(vsClientFuncMap);
    rc = cu->vscuSendSignOn(session, &on);
    dsSystemInfo_t *info = dsGetSystemInfo();
    if (rc == 0)
        rc = cu->vscuSendSignOnEnhanced(
            session, id.charSet, VS_SERVER_VERSION, VS_SERVER_RELEASE, VS_SERVER_LEVEL,
            VS_SERVER_SUBLEVEL, info != nullptr ? info->osLevel : "", c->sessGetUint8(vsApplType),
            c->sessGetString(vsUserId).getAsString(), c->sessGetUint16(vsReqUseridAuths), 0);
    if (rc == 0)
        rc = session->sessFlush();
    int result = 0;
    uint8_t authentication = 0;
    if (rc == 0)
        rc = cu->vscuGetSignOnEnhancedResp(session, &result);
    if (rc == 0)
        rc = cu->vscuGetSignOnResp(session, &result, &authentication);
    if (rc == 0 && result != 0)
        rc = result;
    if (rc == 0 && authentication != 0)
        rc = Authenticate(c->sessGetString(vsOwnNodeName).getAsString(),
                          c->sessGetString(vsUserId).getAsString(),
                          c->sessGetString(vsVerifier).getAsString(), session);
    if (rc != 0)
        return rc;
    // The node the agent acts for is the one the server session acts for
    // now; a later change at the server keeps transactions off this logon.
    if (thread == listenOnAgent)
        agentLogonProxyChanges = serverProxyChanges.load();
    // If the server session acts for another node, the agent is told to do the same before it gets
    // a transaction. The answer is not read here but by the agent's listener, as
    // VS_VB_PROXYNODEOPRESP, and a refusal ends that listener.
    if (thread == listenOnAgent && SRVSessP != nullptr && SRVSessP->sessGetBool(vsProxiedKnown)) {
        rc = cu->vscuSendProxyNodeBegin(session,
                                        SRVSessP->sessGetString(vsProxiedNode).getAsString(), 0);
        if (rc == 0)
            rc = session->sessFlush();
        if (rc != 0)
            return rc;
    }
    return 0;
}

int ZolVsLanFreeProtocol::waitForListener(listenThread_t thread) {
    // A listener that started and has ended again (its peer refused at
    // once) has started all the same.
    std::atomic<uint32_t> &flag = thread == listenOnServer ? serverAnnounced : agentAnnounced;
    // Both listeners post the same bundle, so a wake-up may come from the other one; the flag
    // decides, not the post. The wait ends after 15 s with -1.
    uint64_t start = clock->nowMs();
    while (!flag.load() && clock->nowMs() - start < START_WAIT_MS)
        clock->waitPosted(&wakeUp, START_POLL_MS);
    if (!flag.load()) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY, "Error starting listen thread\n");
        return -1;
    }
    return 0;
}

// Returns 0 when the peer has a running listener, after logging on if it had none. The first test
// concerns an agent already listening: one whose listener has ended gets past it, since a new
// logon takes over the current node and count.
int ZolVsLanFreeProtocol::CheckSession(ProxyDest dest) {
    bool agent = dest == ProxyDestStorAgent;
    if (agent && bAgentListening.load() &&
        serverProxyChanges.load() != agentLogonProxyChanges) {
        // The agent was logged on acting for another node (or for none)
        // than the server session acts for now: its transactions would be
        // stored in the wrong node's name.
        TRACE(TR_PROXY,
              "CheckSession(%p): the node acted for changed since the agent's logon; the agent "
              "is not used.\n",
              (void *)this);
        return -1;
    }
    if ((agent ? bAgentListening : bServerListening).load())
        return 0;
    ZolVsPeerSession *session = agent ? SASessP : SRVSessP;
    if (session == nullptr)
        return -1;
    // Signed on but without a listener means that the old connection is of no more use. It is
    // closed so that DoLogon opens a new one.
    if (session->sessIsSignedOn()) {
        int rc = session->sessClose();
        if (rc != 0)
            return rc;
    }
    return DoLogon(agent ? ProxyDestStorAgent : ProxyDestServer,
                   agent ? listenOnAgent : listenOnServer, session);
}

// Sends a copy in a fresh buffer, since the send gives the buffer away. The held original stays
// intact and can be replayed to the server after the agent failed.
int ZolVsLanFreeProtocol::sendHeld(ZolVsPeerSession *peer, const uint8_t *held,
                                   uint32_t length) {
    uint8_t *buffer = peer->getSessionBuffer();
    if (buffer == nullptr)
        return RC_NO_BUFFER;
    memcpy(buffer, held, length);
    return peer->sessSendVerb(buffer);
}

// Places the held transaction and replays the begin, then the group verb if there is one. A failed
// agent logon or a failed send to the agent moves it to the server. The result can then still be
// 0, so callers must read proxyTxnDest to learn where it went. With nothing held it does nothing.
int ZolVsLanFreeProtocol::SetTxnDestination(ProxyDest dest) {
    if (!bBeginTxnHeld)
        return 0;
    int rc = 0;
    if (dest == ProxyDestStorAgent) {
        bBeginTxnHeld = 0;
        if (CheckSession(ProxyDestStorAgent) != 0) {
            proxyTxnDest = ProxyDestServer;
        } else {
            proxyTxnDest = ProxyDestStorAgent;
            rc = sendHeld(SASessP, heldBeginTxn, heldBeginTxnLength);
            // Both peers draw on the client session's buffers, so a replay to the server would
            // need one as well. The error is returned instead of falling back.
            if (rc == RC_NO_BUFFER)
                return rc;
            if (rc == 0 && bGroupHandlerHeld) {
                rc = sendHeld(SASessP, heldGroupHandler, heldGroupHandlerLength);
                if (rc == RC_NO_BUFFER)
                    return rc;
            }
            if (rc != 0)
                proxyTxnDest = ProxyDestServer;
        }
    } else {
        bBeginTxnHeld = 0;
        proxyTxnDest = dest;
    }
    // Reached by choice and by fallback alike; rc from the agent's attempt is overwritten here. If
    // the agent's logon fails, for instance, the destination becomes the server, which gets begin
    // and group verb, and the result is 0.
    if (proxyTxnDest.load() == ProxyDestServer) {
        if (SRVSessP == nullptr || !SRVSessP->sessIsSignedOn()) {
            rc = -1;
        } else {
            rc = sendHeld(SRVSessP, heldBeginTxn, heldBeginTxnLength);
            if (rc == 0 && bGroupHandlerHeld)
                rc = sendHeld(SRVSessP, heldGroupHandler, heldGroupHandlerLength);
        }
    }
    // Cleared on this way out so that the group verb is not replayed with the next transaction.
    bGroupHandlerHeld = 0;
    return rc;
}

// The password challenge toward a peer: each part done sends the 16 bytes
// R1 || R2 under the password's key; the peer answers E || C under R1 and
// the proxy answers C under R1.  Unlike a check of one part, every part
// done must echo R2.
int ZolVsLanFreeProtocol::Authenticate(const char *node, const char *user, const char *password,
                                       ZolVsPeerSession *peer) {
    // Chooses the parts to prove: no user id means the node alone, a user id different from the
    // node the user alone, and equal names both.
    bool doNode, doUser;
    if (user == nullptr || *user == '\0') {
        doNode = true, doUser = false;
    } else if (strcmp(user, node) != 0) {
        doNode = false, doUser = true;
    } else {
        doNode = doUser = true;
    }
    uint8_t cs = peer->sessGetUint8(vsPeerCharSet);
    // With LF_OPT_NONROOT set the password is not even copied, and the first part to be done ends
    // in RC_AUTH_FAILED before anything is sent.
    bool nonRoot = getU32(lanFreeOptionsStruct, LF_OPT_NONROOT) != 0;
    char pw[72] = {};
    if (!nonRoot)
        snprintf(pw, sizeof pw, "%.70s", password != nullptr ? password : "");
    int rc = 0;
    Crypto *crypto = new_Crypto(CRYPTO_DES56, &rc);
    if (crypto == nullptr)
        return rc != 0 ? rc : RC_NOMEM;
    uint8_t r1[8], r2[8], both[16];
    JyxccBuffer nodeMsg(VS_AUTH_MSG_MAX), userMsg(VS_AUTH_MSG_MAX);
    // From here on each return goes through finish, which wipes the password, the random values
    // and the message buffers and frees the Crypto object. explicit_bzero is used because a plain
    // memset on memory that is not read again may be optimised away.
    auto finish = [&](int code) {
        explicit_bzero(pw, sizeof pw);
        explicit_bzero(r1, sizeof r1);
        explicit_bzero(r2, sizeof r2);
        explicit_bzero(both, sizeof both);
        if (nodeMsg.data != nullptr)
            explicit_bzero(nodeMsg.data, nodeMsg.capacity);
        if (userMsg.data != nullptr)
            explicit_bzero(userMsg.data, userMsg.capacity);
        delete_Crypto(crypto);
        return code;
    };
    if (nodeMsg.data == nullptr || userMsg.data == nullptr)
        return finish(RC_NOMEM);
    // utRandKey reports success with 1, unlike the calls around it, where 0 is success.
    if (crypto->utRandKey(r1) != 1 || crypto->utRandKey(r2) != 1)
        return finish(RC_CRYPTO_LIB_FAILED);
    memcpy(both, r1, 8);
    memcpy(both + 8, r2, 8);
    JyxccBuffer *msgs[2] = {&nodeMsg, &userMsg};
    bool done[2] = {doNode, doUser};
    for (int i = 0; i < 2; i++) {
        // Length 0 marks a part that is not done. Both messages are sent every time, the unused
        // one empty.
        msgs[i]->length = 0;
        if (!done[i])
            continue;
        if (nonRoot) {
            // The trusted agent's cipher of the client's own password is
            // not reachable from this process: the part cannot be done.
            return finish(RC_AUTH_FAILED);
        }
        // Each part works on its own copy of the password, so whatever the call does to that
        // buffer cannot affect the second part.
        char copy[72];
        memcpy(copy, pw, sizeof copy);
        uint32_t out = 0;
        rc = encryptBufferWithPswd(CRYPTO_DES56, copy, both, sizeof both, msgs[i]->data, &out, cs);
        explicit_bzero(copy, sizeof copy);
        if (rc != 0)
            return finish(rc);
        msgs[i]->length = out;
    }
    rc = cu->vscuSendSignOnAuthEx(peer, &nodeMsg, &userMsg);
    if (rc == 0)
        rc = peer->sessFlush();
    if (rc == 0)
        rc = cu->vscuGetSignOnAuthEx(peer, 1, &nodeMsg, &userMsg);
    if (rc != 0)
        return finish(rc);
    // Starts as false, so an answer shorter than 16 bytes counts as no echo and the logon ends in
    // RC_AUTH_FAILED.
    bool echoed[2] = {false, false};
    for (int i = 0; i < 2; i++) {
        if (!done[i])
            continue;
        uint8_t plain[VS_AUTH_MSG_MAX] = {};
        unsigned out = 0;
        if (msgs[i]->length < 16)
            continue;
        rc = crypto->cipherData(CRYPTO_DECRYPT, r1, msgs[i]->data, 16, plain, &out);
        if (rc != 0)
            return finish(rc);
        // The 16 decrypted bytes are two halves: 0 to 7 must equal R2, and 8 to 15 are the peer's
        // challenge, which is encrypted again under R1 and overwrites the message for the reply.
        echoed[i] = memcmp(plain, r2, 8) == 0;
        uint8_t challenge[8];
        memcpy(challenge, plain + 8, 8);
        rc = crypto->cipherData(CRYPTO_ENCRYPT, r1, challenge, 8, msgs[i]->data, &out);
        explicit_bzero(plain, sizeof plain);
        if (rc != 0)
            return finish(rc);
        msgs[i]->length = out;
    }
    for (int i = 0; i < 2; i++)
        if (!done[i])
            msgs[i]->length = 0;
    rc = cu->vscuSendSignOnAuthEx(peer, &nodeMsg, &userMsg);
    if (rc == 0)
        rc = peer->sessFlush();
    if (rc != 0)
        return finish(rc);
    if ((doNode && !echoed[0]) || (doUser && !echoed[1]))
        return finish(RC_AUTH_FAILED);
    // The peer's verdict: every part done must have passed there too.
    int nodeResult = 0, userResult = 0;
    // The key that comes with the verdict is not used here; it is wiped straight after the call,
    // before the result is looked at.
    JyxccBuffer key(VS_AUTH_MSG_MAX);
    rc = cu->vscuGetAuthResultEx(peer, 1, nullptr, nullptr, &nodeResult, &userResult, &key);
    if (key.data != nullptr)
        explicit_bzero(key.data, key.capacity);
    if (rc != 0)
        return finish(rc);
    // The result of a part that was not done is ignored.
    if ((doNode && nodeResult != 0) || (doUser && userResult != 0))
        return finish(RC_AUTH_FAILED);
    return finish(0);
}

// threadsRunning goes up before the thread is created and comes down again if that fails, so the
// destructor cannot see zero while a thread is on its way. The announced flag is reset first as
// well; otherwise waitForListener would take an earlier listener's mark for the new one.
int ZolVsLanFreeProtocol::StartListenThread(listenThread_t thread) {
    const char *name = thread == listenOnServer ? "VS LanFreeProtocol ListenOnServerInbound"
                                                : "VS LanFreeProtocol ListenOnStorageAgentInbound";
    int (*start)(void *) =
        thread == listenOnServer ? callListenOnServerInbound : callListenOnStorageAgentInbound;
    (thread == listenOnServer ? serverAnnounced : agentAnnounced) = 0;
    threadsRunning++;
    int rc;
    ZolAnchor *anchor = GAnchorP;
    auto *mgr = anchor != nullptr ? static_cast<Thread_o *>(anchor->slot[0]) : nullptr;
    // The process's thread manager starts the thread when there is one. Without it a plain thread
    // is created and its handle is kept in the object.
    if (mgr != nullptr && mgr->thrd_BeginNamedThread != nullptr) {
        rc = mgr->thrd_BeginNamedThread(mgr, start, this, nullptr, name, 0);
    } else {
        ThreadCreate c;
        c.thread = thread == listenOnServer ? &serverThread : &agentThread;
        c.start = thread == listenOnServer ? plainServerThread : plainAgentThread;
        c.argument = this;
        rc = psThreadCreate(&c);
    }
    if (rc != 0)
        threadsRunning--;
    return rc;
}

// Sends a peer's verb to the client and flushes it. Code and length are read first because the
// buffer is gone after the send. The bytes are counted even when the send fails, and the error is
// left for the listener to act on.
int ZolVsLanFreeProtocol::forwardToClient(uint8_t *verb, const char *who) {
    uint32_t code = cuGetVerbCode(verb);
    uint32_t length = cuGetVerbLength(verb);
    int rc = clientSessP->sessSendVerb(verb);
    if (rc == 0)
        clientSessP->sessFlush();
    else
        TRACE(TR_PROXY, "%s(%p): Error %d sending verb %X to client.\n", who, (void *)this, rc,
              code);
    totalToClient += length;
    if (isData(code))
        dataToClient += length;
    return rc;
}

// Reads the server's session until it fails or a sign-off is settled. Verbs go on to the client by
// default; some are looked at on the way for state the client loop needs. Where forward is cleared
// the buffer has already been given back, and end leaves the loop.
int ZolVsLanFreeProtocol::ListenOnServerInbound() {
    bServerListening = 1;
    // Both flags are up before the post, so a thread woken by it finds them set.
    serverAnnounced = 1;
    pkPostCb(&wakeUp);
    bPolicyAppend = 0;
    ZolVsPeerSession *peer = SRVSessP;
    int rc = 0;
    bool failed = false;
    for (;;) {
        uint8_t *verb = nullptr;
        rc = peer->sessRecvVerb(&verb);
        if (rc != 0) {
            peer->returnSessionBuffer(verb);
            failed = true;
            break;
        }
        uint32_t code = cuGetVerbCode(verb);
        uint32_t length = cuGetVerbLength(verb);
        totalFromServer += length;
        bool forward = true, end = false;
        switch (code) {
        case VS_VB_IDENTIFYRESP: {
            vsIdentifyResp_t id{};
            // The identify sent by DoIdentify is answered here. Until these two values are stored,
            // the function-map tests in the client loop know nothing about the server.
            if (cu->vscuGetIdentifyResp(peer, verb, &id) == 0) {
                peer->sessSetUint8(vsPeerCharSet, id.charSet);
                peer->sessSetFuncMap(vsServerFuncMap, id.funcMap);
            }
            break;
        }
        case VS_VB_ENDTXN:
        case VS_VB_ENDTXN_ENH:
            bPolicyAppend = 0;
            bTxnEnded = 1;
            break;
        case VS_VB_PING:
            // After a sign-off this ping is the server's reply to the proxy's own ping. It is not
            // shown to the client; the sign-off goes out and the thread ends. Without a sign-off
            // the ping is forwarded.
            if (bSignOffReceived.load()) {
                peer->returnSessionBuffer(verb);
                rc = cu->vscuSendSignOff(peer);
                if (rc == 0)
                    peer->sessFlush();
                TRACE(TR_PROXY,
                      "ListenOnServerInbound(%p): Received VB_Ping from SignOff condition; "
                      "Protocol is ending.\n",
                      (void *)this);
                forward = false, end = true;
            }
            break;
        case VS_VB_SIGNOFF_ENH:
            TRACE(TR_PROXY,
                  "ListenOnServerInbound(%p): Received VB_SignOffEnhanced. Protocol is ending.\n",
                  (void *)this);
            peer->returnSessionBuffer(verb);
            forward = false, end = true;
            break;
        case VS_VB_SIGNONAUTHEX:
            // The client is asked for its information just ahead of the challenge, which is still
            // forwarded. Its answer comes in through the client loop and DoGetClientInfoResp.
            if (cu->vscuSendGetClientInfo(clientSessP) == 0)
                clientSessP->sessFlush();
            break;
        case VS_VB_PSQRYRESP: {
            JyxccBuffer data(VS_PSDATA_MAX);
            ZolAnchorVS *anchor = GvsAnchorP;
            auto *policy =
                anchor != nullptr ? static_cast<policyObject_t *>(anchor->slot[0]) : nullptr;
            // A policy answer can come in several verbs. The first is stored with bPolicyAppend 0,
            // and the flag goes up only once that has worked, so later ones are passed as
            // additions. The end of a transaction sets it back. The verb is forwarded in either
            // case.
            if (data.data != nullptr && cu->vscuGetPSQryResp(peer, verb, &data) == 0 &&
                policy != nullptr && policy->psqSetObjectFromVerbPsDataBuf != nullptr &&
                policy->psqSetObjectFromVerbPsDataBuf(policy, peer->sessGetUint8(vsPeerCharSet),
                                                      data.data, (uint16_t)data.length,
                                                      (int)bPolicyAppend.load()) == 0)
                bPolicyAppend = 1;
            break;
        }
        case VS_VB_PROXYNODEOPRESP: {
            uint16_t opRc = 0;
            // Any readable answer counts as a change, whatever opRc says. CheckSession compares
            // the count with the one taken at the agent's logon and turns the agent down once they
            // differ.
            if (cu->vscuGetProxyNodeOpResp(peer, verb, peer->sessGetUint8(vsPeerCharSet),
                                           &opRc) == 0)
                serverProxyChanges++;
            break;
        }
        case VS_VB_CRC: {
            uint32_t covered = crcCovers(verb);
            if (covered == VS_VB_SIGNOFF_ENH || covered == VS_VB_SIGNONAUTHEX ||
                covered == VS_VB_PING) {
                peer->returnSessionBuffer(verb);
                clientSessP->sessFlush();
                forward = false;
            }
            break;
        }
        default:
            break;
        }
        if (end)
            break;
        if (!forward)
            continue;
        rc = forwardToClient(verb, "ListenOnServerInbound");
        if (isData(code))
            dataFromServer += length;
        if (rc != 0) {
            failed = true;
            break;
        }
    }
    // Losing the server ends the client's session as well, which gets the client loop out of its
    // receive. It is spared while its transaction is at the agent, or when the protocol is ending
    // anyway.
    if (failed && proxyTxnDest.load() != ProxyDestStorAgent && !bProtocolEnding.load())
        clientSessP->sessAbort();
    bServerListening = 0;
    TRACE(TR_PROXY, "ListenOnServerInbound(%p):Server Listening thread complete with rc=%d.\n",
          (void *)this, rc);
    // Must be the last use of the object: once the count reaches zero, the destructor may free
    // everything.
    threadsRunning--;
    return 0;
}

// Reads the agent's session like its counterpart, but passes on less. Answers to the proxy's own
// logon are swallowed, and other verbs reach the client only while the transaction is at the
// agent.
int ZolVsLanFreeProtocol::ListenOnStorageAgentInbound() {
    bAgentListening = 1;
    agentAnnounced = 1;
    pkPostCb(&wakeUp);
    ZolVsPeerSession *peer = SASessP;
    int rc = 0;
    bool refused = false;
    for (;;) {
        uint8_t *verb = nullptr;
        rc = peer->sessRecvVerb(&verb);
        if (rc != 0) {
            peer->returnSessionBuffer(verb);
            break;
        }
        uint32_t code = cuGetVerbCode(verb);
        uint32_t length = cuGetVerbLength(verb);
        totalFromAgent += length;
        // The agent speaks for the transaction the client placed there
        // only: a transaction verb of its while the transaction is
        // elsewhere (or not yet placed) neither moves the destination nor
        // reaches the client, where it would read as the other peer's
        // answer (a vote on a transaction at the server).
        bool ours = proxyTxnDest.load() == ProxyDestStorAgent;
        bool own = false, end = false;
        switch (code) {
        case VS_VB_ENDTXN:
        case VS_VB_ENDTXN_ENH:
            if (!ours)
                break;
            // The destination is given up here, yet ours was taken before the switch and stays
            // true, so this end verb still reaches the client. During a no-query restore the
            // destination is kept for the next transaction.
            if (!bNoQueryRestore.load())
                proxyTxnDest = ProxyDestUnknown;
            bTxnEnded = 1;
            break;
        case VB_ENDTXNRESP:
            // Once the agent has answered the end, further verbs go to the server until a new
            // transaction is placed.
            if (ours)
                proxyTxnDest = ProxyDestServer;
            break;
        case VB_ENDNOQUERYRESTORE:
            if (!ours)
                break;
            bNoQueryRestore = 0;
            proxyTxnDest = ProxyDestUnknown;
            break;
        case VS_VB_PING:
            // The agent's reply to the ping sent in endOfLoop: the proxy signs off and the thread
            // ends, without the client seeing the ping.
            if (bSignOffReceived.load()) {
                peer->returnSessionBuffer(verb);
                rc = cu->vscuSendSignOff(peer);
                if (rc == 0)
                    peer->sessFlush();
                TRACE(TR_PROXY,
                      "ListenOnStorageAgentInbound(%p): Received VB_Ping from SignOff condition; "
                      "Protocol is ending.\n",
                      (void *)this);
                end = true;
            }
            break;
        case VS_VB_SIGNOFF_ENH:
            TRACE(TR_PROXY,
                  "ListenOnStorageAgentInbound(%p): Received VB_SignOffEnhanced. Protocol is "
                  "ending.\n",
                  (void *)this);
            peer->returnSessionBuffer(verb);
            end = true;
            break;
        case VS_VB_PROXYNODEOPRESP: {
            uint16_t opRc = 0;
            int parse = cu->vscuGetProxyNodeOpResp(peer, verb, peer->sessGetUint8(vsPeerCharSet),
                                                   &opRc);
            peer->returnSessionBuffer(verb);
            // The buffer has already been given back, so an accepted answer goes straight to the
            // next receive. Running on into the code below the switch would return it a second
            // time.
            if (parse == 0 && opRc == 0) {
                own = true;
                continue;
            }
            TRACE(TR_PROXY,
                  "ListenOnStorageAgentInbound(%p): Received opRc %d rc %d. Protocol is ending.\n",
                  (void *)this, (int)opRc, parse);
            rc = parse;
            end = true;
            // The refusal ends the protocol whatever the destination is by
            // now (the client loop may not have placed the transaction yet).
            refused = true;
            break;
        }
        // These answer verbs of the proxy's own logon at the agent. The client signed on at the
        // server and would take them for a second answer to its own verbs.
        case VS_VB_IDENTIFYRESP:
        case VS_VB_SIGNONERESP:
        case VS_VB_AUTHRESULT:
        case VS_VB_SIGNONRESP:
        case VB_SIGNONAUTH:
        case VS_VB_SIGNONAUTHEX:
        case VS_VB_AUTHRESULTEX:
            own = true;
            break;
        case VS_VB_CRC: {
            uint32_t covered = crcCovers(verb);
            // A CRC verb shares the fate of the verb it covers: those for logon answers stay here
            // too.
            own = covered == VS_VB_IDENTIFYRESP || covered == VS_VB_SIGNONERESP ||
                  covered == VS_VB_AUTHRESULT || covered == VS_VB_SIGNONRESP ||
                  covered == VB_SIGNONAUTH || covered == VS_VB_SIGNONAUTHEX ||
                  covered == VS_VB_AUTHRESULTEX;
            break;
        }
        default:
            break;
        }
        if (end)
            break;
        if (own) {
            TRACE(TR_PROXY, "ListenOnStorageAgentInbound(%p): NOT proxying verb %X to client\n",
                  (void *)this, code);
            peer->returnSessionBuffer(verb);
            continue;
        }
        if (!ours) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_PROXY,
                         "ListenOnStorageAgentInbound(%p): verb %X from the agent outside a "
                         "transaction of its own dropped.\n",
                         (void *)this, code);
            peer->returnSessionBuffer(verb);
            continue;
        }
        TRACE(TR_PROXY, "ListenOnStorageAgentInbound(%p): Proxying verb %X to client\n",
              (void *)this, code);
        rc = forwardToClient(verb, "ListenOnStorageAgentInbound");
        if (isData(code))
            dataFromAgent += length - headerOf(code);
        if (rc != 0)
            break;
    }
    TRACE(TR_PROXY, "proxyTxnDest %s, bProtocolEnding %s, clientSessP %p.\n",
          destName(proxyTxnDest.load()), bProtocolEnding.load() ? "true" : "false",
          (void *)clientSessP);
    if (rc != 0 && (proxyTxnDest.load() == ProxyDestStorAgent || refused) &&
        !bProtocolEnding.load())
        clientSessP->sessAbort();
    bAgentListening = 0;
    // Ends endOfLoop's short wait as soon as this listener is done. It has to come before
    // threadsRunning is lowered, because the destructor deletes the bundle once the count is zero.
    pkPostCb(&wakeUp);
    TRACE(TR_PROXY,
          "ListenOnStorageAgentInbound(%p):Storage Agent Listening thread complete with rc=%d.\n",
          (void *)this, rc);
    // Nothing of the object may be touched after this, for the same reason as in the server's
    // listener.
    threadsRunning--;
    return 0;
}
