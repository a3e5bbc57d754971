// The agent's factory: the registry of the management objects made for
// clients (HsmSystem and HsmFileSystem of the management API library), the
// client sessions and their header service, the node login, the factory
// lock, and the agent's options.  One global instance, Factory.
//
// Ids: objects and sessions are named by random 63-bit numbers, never 0
// and never the no-session key; an object id is honoured only in the
// session that made it.  The factory lock is one recursive mutex: it guards
// both registries, the sessions and every call into the library.  The
// session a request works in is bound to the request's thread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agent/brivane_connection.h"
#include "agent/brivane_options.h"
#include "agent/soap_types.h"
#include "emulation/mirelda/mirelda.h"

// The kind of header service an operation asks for.
enum e_HeaderType {
    HeaderOpenSession = 0,
    HeaderCloseSession = 1,
    HeaderAuthenticate = 2,
    HeaderRequest = 3
};

// Login state of a session.
enum e_LoginState { LoginNone = 0, LoginChallengeIssued = 1, LoginAuthenticated = 2 };

// Return codes of the factory's, the sessions' and the login's faults.
constexpr int BRIVANE_RC_HEADER = 2000;
constexpr int BRIVANE_RC_SESSION = 2001;
constexpr int BRIVANE_RC_SOAP_MEMORY = 2003;
constexpr int BRIVANE_RC_CRYPT = 2004;
constexpr int BRIVANE_RC_AUTH = 2005;
constexpr int BRIVANE_RC_DHSM_ROLE = 2006;
constexpr int BRIVANE_RC_LOCK = 2007;
constexpr int BRIVANE_RC_NOT_IMPLEMENTED = 65535;

// The transaction key's wrap limit and restart value.
constexpr int64_t BRIVANE_TRANSACTION_WRAP = 0x3FFFFFFFFFFFFFFFLL;
constexpr int64_t BRIVANE_TRANSACTION_RESTART = 1;

// Failed logins of a peer address: the delay after the first failed one
// (doubled with each further), the attempts after which the address is
// refused, and for how long.
constexpr int64_t BRIVANE_LOGIN_DELAY_MS = 250;
constexpr int BRIVANE_LOGIN_ATTEMPTS = 5;
constexpr int BRIVANE_LOGIN_REFUSAL_SECONDS = 300;

class cBrivaneSession {
public:
    explicit cBrivaneSession(int64_t id);

    // Serves the request's header for this session (see HandleHeader).
    void operator()(struct soap *soap, e_HeaderType kind);
    // The session's object list, ascending.
    void StoreObject(const int64_t &objectId);
    void RemoveObject(const int64_t &objectId);
    bool HoldsObject(int64_t objectId) const;
    // Idle longer than limit seconds.
    bool IsSessionTimeOut(int32_t limit) const;

    int64_t id;
    unsigned char sessionKey[8];
    unsigned char yToken[8];
    e_LoginState loginState;
    int64_t lastAccess; // seconds since the epoch
    std::vector<int64_t> objects;
    // The transaction key of the agent's last answer in this session: the
    // key the next request must carry.
    int64_t expectedKey;
    // The peer that opened the session: only its requests reach it.
    cBrivanePeer owner;
};

class cBrivaneFactory {
public:
    cBrivaneFactory();
    ~cBrivaneFactory();
    cBrivaneFactory(const cBrivaneFactory &) = delete;
    cBrivaneFactory &operator=(const cBrivaneFactory &) = delete;

    cBrivaneOptions &Options() { return *m_options; }

    // The lock.  False while threading is off or the platform call fails.
    bool LockFactory();
    bool TryLockFactory();
    void UnlockFactory();
    // Makes the factory lock live (once).
    void StartAgentThreading();

    // Objects.  The finds and deletes honour only ids of the request's
    // session.
    int64_t new_HsmSystem();
    bool delete_HsmSystem(const int64_t &objectId);
    HsmSystem *FindHsmSystem(const int64_t &objectId);
    int64_t new_HsmFileSystem();
    int64_t new_HsmFileSystem(HsmSystem *system, const char *mountPoint);
    int64_t AddHsmFileSystem(const HsmFileSystem &fileSystem);
    bool delete_HsmFileSystem(const int64_t &objectId);
    HsmFileSystem *FindHsmFileSystem(const int64_t &objectId);

    // Sessions and the header service; failures raise HsmException.
    bool HandleHeader(struct soap *soap, e_HeaderType kind);
    void CreateSession(struct soap *soap);
    void CheckSession(struct soap *soap, e_HeaderType kind);
    void CloseSession(struct soap *soap);
    cBrivaneSession &GetSession(int64_t sessionId);
    // The idle tick: expires at most one idle session.
    cBrivaneFactory &operator++();

    // The session bound to the calling thread's request (0: none).
    static int64_t CurrentSession();
    static void BindSession(int64_t sessionId);

    // Node login.
    void DoAuthenticationPart1(struct soap *soap, const char *nodeName,
                               vhsm::xsd__hexBinary message, vhsm::xsd__hexBinary &answer);
    void DoAuthenticationPart2(struct soap *soap, vhsm::xsd__hexBinary message, int &result);
    void CheckNodeNameAndGetPassword(const std::string &nodeName, std::string &password);

    // Distributed migration: set in the slave worker process.
    int32_t dhsmSlave;
    int32_t dhsmWorkerPort;

    // What the registries hold (for the destructor's warnings and tests).
    size_t ObjectCount() const { return m_objects.size(); }
    size_t SessionCount() const { return m_sessions.size(); }

private:
    int64_t RegisterObject(HsmBase *object, const char *what);
    bool DeleteObject(const int64_t &objectId);
    HsmBase *FindObject(const int64_t &objectId);
    // A fresh random id: not 0, not the no-session key, not yet in use.
    int64_t NewId(bool forSession) const;
    // Deletes the session and every object it still holds.
    void DropSession(std::map<int64_t, cBrivaneSession *>::iterator it);

    std::map<int64_t, HsmBase *> m_objects;
    std::map<int64_t, cBrivaneSession *> m_sessions;
    int64_t m_lastTick; // milliseconds since the epoch
    cBrivaneOptions *m_options;
    int32_t m_threading;
    pthread_mutex_t m_lock;
};

extern cBrivaneFactory Factory;

// The text as XML 1.0 carries it: UTF-8 unchanged; each byte that begins
// no valid UTF-8 sequence, and each character XML 1.0 cannot carry (the
// control characters but tab, line feed and carriage return, U+FFFE,
// U+FFFF), is replaced by U+FFFD.  A NUL byte stays: the runtime writes a
// text up to it.
std::string XmlText(const std::string &text);
// Copies text (as XmlText gives it) into the context's memory and lets
// field point to it.
void CopyStringToSoap(struct soap *soap, char *&field, std::string text);
// Sets the receiver fault "errno|code|message|routine" on the context.
struct soap *operator<<(struct soap *soap, const HsmException &e);
std::string upper(std::string text);
std::string CreateHexString(const char *bytes, int count);
std::string CreateHexString(const unsigned char *bytes, int count);

// Holds the factory lock for one operation and releases it on every path.
// Raises the lock fault when the lock is not granted.
class cFactoryLockGuard {
public:
    cFactoryLockGuard();
    ~cFactoryLockGuard();
    cFactoryLockGuard(const cFactoryLockGuard &) = delete;
    cFactoryLockGuard &operator=(const cFactoryLockGuard &) = delete;
    // Releases early (before a fault is raised).
    void release();

private:
    bool m_held;
};
