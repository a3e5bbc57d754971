// Sessions: the header service of every request, the binding of a request
// to its session and the idle expiry.
#include <algorithm>
#include <cstring>

#include "agent/brivane_factory.h"
#include "messages/trace.h"
#include "platform/date_time.h"

// Ties each request to a session and keeps the transaction values in its SOAP header in step.
// HandleHeader takes the factory lock and opens, closes or looks up a session; the session's call
// operator then checks the header and rewrites it in place for the answer. Refusals leave as
// HsmException. The factory's map holds the sessions, and DropSession ends one together with its
// objects, both on a close and when operator++ finds one idle too long.
static const char trSrcFile[] = __FILE_NAME__;

static int64_t nowSeconds() {
    long seconds = 0, micros = 0;
    psGetTimeOfDay(&seconds, &micros);
    return int64_t(seconds);
}

static int64_t nowMilliseconds() {
    long seconds = 0, micros = 0;
    psGetTimeOfDay(&seconds, &micros);
    // The cast comes before the multiplication, so the product is 64 bits wide even where long has
    // 32. 12 s and 345678 microseconds give 12345.
    return int64_t(seconds) * 1000 + micros / 1000;
}

static void traceHeader(const char *what, const SOAP_ENV__Header *h) {
    if (!TR_COMM || !h)
        return;
    TRACE(TR_COMM, "%s header: SessionKey %lld, TransactionNumber %s, TransactionKey %s\n", what,
          static_cast<long long>(h->vhsm__SessionKey),
          CreateHexString(h->vhsm__TransactionNumber.__ptr, h->vhsm__TransactionNumber.__size)
              .c_str(),
          CreateHexString(h->vhsm__TransactionKey.__ptr, h->vhsm__TransactionKey.__size).c_str());
}

// --- cBrivaneSession ------------------------------------------------------

cBrivaneSession::cBrivaneSession(int64_t sessionId)
    : id(sessionId), loginState(LoginNone), lastAccess(nowSeconds()), expectedKey(0) {
    memset(sessionKey, 0, sizeof sessionKey);
    memset(yToken, 0, sizeof yToken);
}

// Checks the header against the session's state and overwrites it with the values of the answer.
// The access time is renewed before any check, so a request refused further down still keeps the
// session from expiring.
void cBrivaneSession::operator()(struct soap *soap, e_HeaderType kind) {
    SOAP_ENV__Header *h = soap->header;
    lastAccess = nowSeconds();
    switch (kind) {
    // The client learns its new id here. With expectedKey at 0, the first HeaderRequest has to
    // carry transaction key 0.
    case HeaderOpenSession:
        h->vhsm__SessionKey = id;
        setHeaderValue(soap, h->vhsm__TransactionNumber, 0);
        setHeaderValue(soap, h->vhsm__TransactionKey, 0);
        expectedKey = 0;
        break;
    case HeaderCloseSession:
        // The answer carries the configured no-session marker, the same value a client sends to
        // open a session.
        h->vhsm__SessionKey = Factory.Options().SessionKey;
        setHeaderValue(soap, h->vhsm__TransactionNumber, 0);
        setHeaderValue(soap, h->vhsm__TransactionKey, 0);
        break;
    case HeaderAuthenticate:
        // Only a pair with both values non-zero is refused. The header goes back as received and
        // expectedKey is left alone, so a login does not advance the transaction chain.
        if (headerValue(h->vhsm__TransactionNumber) != 0 &&
            headerValue(h->vhsm__TransactionKey) != 0)
            throw HsmException("cBrivaneSession::operator()", BRIVANE_RC_SESSION,
                               "Error in Transaction handling!");
        break;
    case HeaderRequest: {
        // Tested before the key, so a request without a login cannot move the chain on.
        if (loginState != LoginAuthenticated)
            throw HsmException("cBrivaneSession::operator()", BRIVANE_RC_AUTH,
                               "Authentication Failure");
        int64_t number = headerValue(h->vhsm__TransactionNumber);
        int64_t key = headerValue(h->vhsm__TransactionKey);
        // The client answers with the key of the agent's last answer; an old
        // or made-up pair is refused.
        if (key != expectedKey)
            throw HsmException("cBrivaneSession::operator()", BRIVANE_RC_SESSION,
                               "Error in Transaction handling!");
        // Added as unsigned because signed overflow is undefined. After an open, number 1 with key
        // 0 is answered with key 1; number 2 with key 1 is then answered with key 3, which the
        // next request must bring.
        int64_t sum = int64_t(uint64_t(number) + uint64_t(key));
        if (sum >= 0 && sum > BRIVANE_TRANSACTION_WRAP)
            sum = BRIVANE_TRANSACTION_RESTART;
        setHeaderValue(soap, h->vhsm__TransactionNumber, number);
        setHeaderValue(soap, h->vhsm__TransactionKey, sum);
        // Must be the same value as the key just written to the header, or the client's next
        // request is refused. A refused request throws before this point, so the key it should
        // have sent remains valid.
        expectedKey = sum;
        break;
    }
    }
}

void cBrivaneSession::StoreObject(const int64_t &objectId) {
    objects.push_back(objectId);
    // HoldsObject searches by halves and needs the ids in ascending order; RemoveObject keeps that
    // order by erasing in place. An id stored twice is kept twice, and one removal takes out one
    // of them.
    std::stable_sort(objects.begin(), objects.end());
}

void cBrivaneSession::RemoveObject(const int64_t &objectId) {
    auto it = std::find(objects.begin(), objects.end(), objectId);
    if (it == objects.end()) {
        TRACE(TR_SM, "Object %lld is not in session %lld\n", static_cast<long long>(objectId),
              static_cast<long long>(id));
        return;
    }
    objects.erase(it);
}

bool cBrivaneSession::HoldsObject(int64_t objectId) const {
    return std::binary_search(objects.begin(), objects.end(), objectId);
}

bool cBrivaneSession::IsSessionTimeOut(int32_t limit) const {
    // The limit itself is still allowed: with 3600, a session idle for 3600 s lives and one idle
    // for 3601 s has expired. A clock set back gives a negative difference, which does not expire
    // it.
    return nowSeconds() - lastAccess > int64_t(limit);
}

// --- the factory's session side -------------------------------------------

bool cBrivaneFactory::HandleHeader(struct soap *soap, e_HeaderType kind) {
    // Cleared before anything can throw, so a request refused early is not left bound to a
    // session.
    BindSession(0);
    if (dhsmSlave)
        throw HsmException("cBrivaneFactory::HandleHeader()", BRIVANE_RC_HEADER,
                           "function not allowed in DHSM Slave!");
    if (!soap->header)
        throw HsmException("cBrivaneFactory::HandleHeader()", BRIVANE_RC_HEADER,
                           "Header is missing!");
    // Held until the function returns or throws. CreateSession, CheckSession and CloseSession
    // change or search the session map without locking it themselves and rely on this guard.
    cFactoryLockGuard lock;
    traceHeader("Received", soap->header);
    switch (kind) {
    case HeaderOpenSession:
        CreateSession(soap);
        break;
    case HeaderCloseSession:
        CloseSession(soap);
        break;
    case HeaderAuthenticate:
    case HeaderRequest:
        CheckSession(soap, kind);
        break;
    }
    traceHeader("Answered", soap->header);
    return true;
}

void cBrivaneFactory::CreateSession(struct soap *soap) {
    if (soap->header->vhsm__SessionKey != m_options->SessionKey)
        throw HsmException("cBrivaneFactory::CreateSession()", BRIVANE_RC_SESSION,
                           "Header is worng!");
    int64_t id = NewId(true);
    auto *session = new cBrivaneSession(id);
    // CheckSession and CloseSession compare later requests with this peer, so it is recorded at
    // the open.
    session->owner = RequestPeer();
    m_sessions[id] = session;
    BindSession(id);
    try {
        (*session)(soap, HeaderOpenSession);
    } catch (...) {
        // A failed open leaves no session behind.
        m_sessions.erase(id);
        delete session;
        BindSession(0);
        throw;
    }
    TRACE(TR_COMM, "Opened session %lld\n", static_cast<long long>(id));
}

// A session is reached only from the peer that opened it; to another
// peer it is unknown, and it stays as it was.
static bool ownedByRequestPeer(const cBrivaneSession &session) {
    const cBrivanePeer &peer = RequestPeer();
    if (session.owner == peer)
        return true;
    TRACE(TR_COMM, "Session %lld refused to %s: it is another peer's\n",
          static_cast<long long>(session.id), peer.address.c_str());
    return false;
}

void cBrivaneFactory::CheckSession(struct soap *soap, e_HeaderType kind) {
    auto it = m_sessions.find(soap->header->vhsm__SessionKey);
    // A missing id and another peer's id get the same answer; only the trace tells them apart. The
    // peer is compared before the session's operator runs, so a foreign request does not renew the
    // access time.
    if (it == m_sessions.end() || !ownedByRequestPeer(*it->second))
        throw HsmException("cBrivaneFactory::CheckSession()", BRIVANE_RC_SESSION,
                           "Unknown Session!");
    BindSession(it->first);
    // The login's tokens cross the network only inside TLS.
    if (kind == HeaderAuthenticate && !soap->ssl)
        throw HsmException("cBrivaneFactory::CheckSession()", BRIVANE_RC_AUTH,
                           "Login needs a TLS connection!");
    (*it->second)(soap, kind);
}

void cBrivaneFactory::CloseSession(struct soap *soap) {
    auto it = m_sessions.find(soap->header->vhsm__SessionKey);
    if (it == m_sessions.end() || !ownedByRequestPeer(*it->second))
        throw HsmException("cBrivaneFactory::CloseSession()", BRIVANE_RC_SESSION,
                           "Unknown Session!");
    BindSession(it->first);
    (*it->second)(soap, HeaderCloseSession);
    // The header has to be answered first, since this deletes the session that fills it in.
    DropSession(it);
    BindSession(0);
}

void cBrivaneFactory::DropSession(std::map<int64_t, cBrivaneSession *>::iterator it) {
    cBrivaneSession *session = it->second;
    // The loop runs over a copy, so it stays valid even if destroying an object changes the
    // session's own list.
    std::vector<int64_t> objects = session->objects;
    for (int64_t objectId : objects) {
        auto object = m_objects.find(objectId);
        if (object == m_objects.end()) {
            TRACE(TR_ERROR, "ObjecId %lld not found!\n", static_cast<long long>(objectId));
            continue;
        }
        HsmBase *doomed = object->second;
        // Taken out of the map before it is deleted, so no lookup can return an object under
        // destruction. An exception caught below is traced and the remaining objects are still
        // dropped.
        m_objects.erase(object);
        try {
            delete doomed;
        } catch (...) {
            TRACE(TR_ERROR, "Deleting object %lld failed\n", static_cast<long long>(objectId));
        }
    }
    TRACE(TR_COMM, "Session %lld ended\n", static_cast<long long>(session->id));
    m_sessions.erase(it);
    delete session;
}

// The reference is good only until DropSession deletes the session, and no lock is taken here to
// prevent that.
cBrivaneSession &cBrivaneFactory::GetSession(int64_t sessionId) {
    auto it = m_sessions.find(sessionId);
    if (it == m_sessions.end())
        throw HsmException("cBrivaneFactory::GetSession()", BRIVANE_RC_SESSION, "Unknown Session!");
    return *it->second;
}

cBrivaneFactory &cBrivaneFactory::operator++() {
    int64_t now = nowMilliseconds();
    int64_t elapsed = now - m_lastTick;
    m_lastTick = now;
    if (elapsed < 50)
        return *this;
    // If the lock is not obtained, expiry is simply left to a later tick.
    if (!LockFactory())
        return *this;
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
        if (it->second->IsSessionTimeOut(m_options->SessionTimeOut)) {
            TRACE(TR_COMM, "Session %lld expired\n", static_cast<long long>(it->first));
            // This erases the map entry and makes the iterator invalid, so the loop has to stop
            // before its increment. One sweep therefore ends at most one session; others that are
            // due wait for later sweeps.
            DropSession(it);
            break;
        }
    }
    UnlockFactory();
    return *this;
}
