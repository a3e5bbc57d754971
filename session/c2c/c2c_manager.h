// C2C: the manager of client-to-client sessions.  It keeps a table of
// sessions addressed by short handles (1, 2, ...; never reused), runs one
// worker thread per session that does every send and receive on it, and one
// monitor thread that has idle sessions send a keep-alive ping.
//
// Callers never touch the session object: they build a verb in the
// session's verb buffer (C2CGetVerbBuffer) and hand it to the worker
// (C2CSendVerbBuffer), or ask the worker to receive one verb
// (C2CPutSessInRecvState) and wait for it (C2CRecvVerbBuffer).  One thread
// at a time uses a given handle.  Every operation on a handle outside the
// table or on a session that has ended answers 5851.
//
// The manager needs the process in multi-threaded mode (psSetThreadMode),
// as its queues and locks are the platform's.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <pthread.h>

#include "session/c2c/c2c_verbs.h"

struct LinkedList_t;
struct fifoObject;
struct MutexDesc;
struct Sess_o;
class clientOptions;

// Return codes of the manager and of opening a session.
constexpr int C2C_RC_NO_MEMORY = 102;
constexpr int C2C_RC_AUTH_FAILED = 137;
constexpr int C2C_RC_BAD_HANDLE = 5851;    // not in the table, not usable, or its worker ended
constexpr int C2C_RC_NO_AUTH = 5852;       // the agent does not authenticate
constexpr int C2C_RC_BAD_VERSION = 5853;   // the agent's version differs

// Messages on a worker's send queue.
constexpr uintptr_t C2C_DEATHTOKEN = 0xDEADBEEF;
constexpr uintptr_t C2C_MSG_RECEIVE = 1;
constexpr uintptr_t C2C_MSG_PING = 2;

// The state words of an entry.
enum C2CThrdInitState : int32_t { C2C_THREAD_DOWN = 0, C2C_THREAD_RUNNING = 1 };
enum C2CUserInitState : int32_t { C2C_USER_ENDED = 0, C2C_USER_USABLE = 1 };
enum C2CTxnState : int32_t {
    C2C_TXN_NEW = 0,
    C2C_TXN_WAITING = 1,
    C2C_TXN_SENDING = 2,
    C2C_TXN_RECEIVING = 3
};

// The handle and return code of a worker's last receive or failed send; a
// receive completion is posted on a receive queue as a pointer to it.
struct C2CCompletion {
    std::atomic<int16_t> handle;
    std::atomic<int16_t> code;
};

// One entry of the session table (entry 0 is the monitor's and uses only
// the thread fields and the two state words).  Made zeroed; lives until the
// manager is destroyed.
struct C2CWorkItem {
    pthread_t thread;
    uint32_t threadWord;
    char localNodeName[64];
    char multiNodeName[64];
    char destNodeName[64];
    char destIpAddress[64];
    char destCADportNum[32];
    std::atomic<int32_t> thrdInitState;
    std::atomic<int32_t> userInitState;
    std::atomic<int32_t> txnState;
    C2CCompletion completion;
    void *keepAliveTimer; // under lock: the worker restarts it, the monitor tests it
    Sess_o *session;      // used only by the worker while it runs
    fifoObject *sendQ;
    fifoObject *recvQ; // per-session mode only
    uint8_t *verbBuffer;
    // A caller's verb handed to the worker and not yet sent (or refused).
    std::atomic<int32_t> sendBusy;
    std::atomic<int32_t> sendRc;
    // Receives asked for and not yet answered.
    std::atomic<int32_t> recvPending;
    // Guards the timer and the session's connection between the worker and
    // the other threads (the monitor, the cipher, the destructor's shutdown).
    MutexDesc *lock;
    int32_t sessionClosed; // under lock: the worker has closed the session
    // Under lock: a second descriptor of the worker's connection, through
    // which the destructor wakes a worker blocked in a send or receive
    // without touching the session; -1 when there is none.
    int wakeFd;
};

class C2C {
public:
    // A manager whose workers post receive completions on one shared queue.
    C2C();
    // A manager with a receive queue per session; the integer is not used.
    explicit C2C(int);
    // Ends every session and thread and frees everything.
    ~C2C();
    C2C(const C2C &) = delete;
    C2C &operator=(const C2C &) = delete;

    // Opens and authenticates a session to the agent that the acceptor
    // daemon at destIpAddress:destCADportNum starts, and starts its worker;
    // the new handle in *handle.  The caller's session (may be null) only
    // lends its application anchor.
    int C2CInitSession(short *handle, const char *localNodeName, const char *multiNodeName,
                       const char *destNodeName, const char *destIpAddress,
                       const char *destCADportNum, clientOptions *options, Sess_o *callerSess);
    // Sends the verb built in the session's verb buffer; waits until it is sent.
    int C2CSendVerbBuffer(short handle);
    // Asks the worker to receive one verb; does not wait.
    int C2CPutSessInRecvState(short handle);
    // Per-session mode: waits for the receive asked for and returns its code.
    int C2CRecvVerbBuffer(short handle);
    // Shared mode: waits for the next receive completion of any session;
    // -1 in per-session mode.
    int C2CRecvVerbBuffer(short *handle, short *code);
    // The session's verb buffer; null for a handle outside the table.
    uint8_t *C2CGetVerbBuffer(short handle);
    int C2CEndSession(short handle);
    // Minutes, 0 to 15 (0: no keep-alive).
    void C2CSetKeepAliveInterval(short minutes);
    short C2CGetKeepAliveInterval() const { return keepAlive.load(); }
    // Replaces the administrator credentials only when both are non-empty.
    void C2CSetAdminCredentials(const char *id, const char *password);
    // Direction 1 enciphers, 0 deciphers, under the session key; *out gets
    // a buffer of length + 16 bytes from the guarded allocator (the caller
    // frees it), *outLength the result's length.  Nothing is done for a
    // handle outside the table, an ended session, or an input that is null
    // or starts with a zero byte.
    void C2CCipherBuffer(short handle, int direction, const uint8_t *in, unsigned length,
                         uint8_t **out, unsigned *outLength);
    static void CipherBuffer(Sess_o *session, int direction, const uint8_t *in, unsigned length,
                             uint8_t **out, unsigned *outLength);

    // The entry's texts into out (room for the field); out stays unchanged
    // for a handle outside the table or an ended session.
    void C2CGetRemoteHostPortNum(short handle, char *out);
    void C2CGetRemoteHostIP(short handle, char *out);
    void C2CGetRemoteNodeName(short handle, char *out);
    void C2CGetRemoteMultiNodeName(short handle, char *out);
    void C2CGetLocalZimNodeName(short handle, char *out);

    // Opening and authenticating (they use no member of the manager).
    static Sess_o *AuthenticateSess(int *rc, const char *localNodeName, const char *multiNodeName,
                                    const char *destNodeName, const char *destIpAddress,
                                    const char *destCADportNum, const char *adminId,
                                    const char *adminPassword, clientOptions *options,
                                    Sess_o *callerSess);
    // On failure the session has been deleted (and the pointer is null).
    static int C2COpenSession(Sess_o *&session, const char *address, const char *port,
                              clientOptions *options);
    static int C2CContactCAD(Sess_o *session, short *resultCode, char *agentPort);
    static int C2CContactAgent(Sess_o *session, const char *localNodeName,
                               const char *multiNodeName, diIdentifyResp_t *resp);
    static int C2CValidateCredentials(Sess_o *session, const char *adminId,
                                      const char *adminPassword);
    static int C2CVerifyRemoteClient(const char *localNodeName, const char *multiNodeName,
                                     const char *destNodeName, const char *destIpAddress,
                                     const char *destCADportNum, clientOptions *options,
                                     diIdentifyResp_t *resp);
    // Closes, terminates and deletes the session; null is accepted.
    static void EndSession(Sess_o *&session);

private:
    friend class C2CTestHook; // testing/: shorter keep-alive units and monitor naps

    C2CWorkItem *getItemAt(short handle);
    // The entry of a usable session (user state 1, 1 <= handle <= count), or null.
    C2CWorkItem *usableItem(short handle);
    void setTxnState(short handle, int32_t value);
    void setThrdInitState(short handle, int32_t value);
    void setUserInitState(short handle, int32_t value);
    int createTable();
    template <size_t N> void getText(short handle, char (C2CWorkItem::*field)[N], char *out) {
        C2CWorkItem *item = out != nullptr ? usableItem(handle) : nullptr;
        if (item != nullptr)
            snprintf(out, N, "%s", item->*field);
    }
    static void *C2CWorkerThread(void *manager);
    static void *C2CMonitorThread(void *manager);
    void workerRun(short handle);
    void workerEnd(short handle, C2CWorkItem *item, bool clean);
    int pollDelayMs() const;

    LinkedList_t *tTable = nullptr;
    std::atomic<int16_t> sessionCount{0};
    std::atomic<int16_t> keepAlive{5};
    char adminId[64] = {};
    char adminPassword[64] = {};
    fifoObject *recvQ = nullptr;
    int32_t sharedQueue = 1;
    MutexDesc *mutex = nullptr;      // C2CInitSession and C2CEndSession
    MutexDesc *tableMutex = nullptr; // every look-up and change of the table
    // Seconds per keep-alive minute and the monitor's nap; tests shorten them.
    std::atomic<unsigned> keepAliveUnit{60};
    std::atomic<int> monitorNapMs{5000};
};
