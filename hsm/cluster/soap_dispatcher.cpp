// The dispatcher of the daemon SOAP interface and its handler registry.
#include "hsm/cluster/soap_dispatcher.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "hsmH.h"

#include "foundation/text_exception.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/soap_client.h"
#include "hsm/cluster/soap_namespaces.h"
#include "hsm/cluster/soap_security.h"
#include "hsm/common/program_identity.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/threads.h"

// Accepts SOAP connections from the cluster and passes each request to a handler the daemon has
// registered. HSM_Comm_StartUpDispatcher builds the DispatcherThread, which binds a port and
// stores it in the node set; ThreadFunc then accepts, checks the sender and starts a detached
// worker per connection. The worker runs the generated dispatch, which calls the hsm__ functions
// at the end, and nearly all of these go through serveWith to the handler table. The dispatcher
// mutex guards the global pointer, the table lock the handlers, and the worker mutex the worker
// count and the waiting list.
static const char trSrcFile[] = __FILE_NAME__;

// Null while no dispatcher runs. The functions here read and set it under g_dispatcherMutex.
DispatcherThread *pHSM_Comm_DispatcherThread = nullptr;

// The encoding style of faults sent before an operation is recognised, and
// the actor of the listening context.
static const char cuiHSM_encodingStyle[] = "http://www.w3.org/2003/05/soap-envelope/encoding/none";
static const char cuiHSM_actor[] = "";

namespace {

// Start, shutdown and registration take turns on the process's dispatcher.
pthread_mutex_t g_dispatcherMutex = PTHREAD_MUTEX_INITIALIZER;
// Tries of HSM_Comm_StartUpDispatcher before it gives up, and below the pause after the first
// failure, which doubles from try to try.
int g_startAttempts = 10;
int g_firstPauseMs = 100;

// 1 MiB (1024 * 1024 bytes) for each worker thread; handlers run on this stack.
constexpr int WORKER_STACK = 1048576;

// Gives a pointer into the caller's record, so that the same lookup serves reading and storing. It
// is valid as long as the record is; an unknown type gives null.
int32_t *portFieldOf(NodeInfo &n, unsigned type) {
    switch (type) {
    case HSM_DAEMON_SCOUT: return &n.VudscoutPort;
    case HSM_DAEMON_RECALL: return &n.VudrecallPort;
    case HSM_DAEMON_AUTOMIG: return &n.VudautomigPort;
    case HSM_DAEMON_MONITOR: return &n.VudmonitorPort;
    case HSM_DAEMON_ROOT: return &n.VudrootPort;
    case HSM_DAEMON_WATCH: return &n.VudwatchPort;
    default: return nullptr;
    }
}

// Replaces a null name by an empty string, because the result goes straight into %s formats.
const char *who() {
    const char *w = hsmWhoAmI(nullptr);
    return w != nullptr ? w : "";
}

// One connection, served on its own thread.
void *process_request(void *arg) {
    // Owns the context passed in and frees it at the end. ThreadFunc also calls this directly when
    // no thread can be created, so it must not rely on running in a thread of its own.
    struct soap *s = static_cast<struct soap *>(arg);
    // Fetched at the start, because d is still needed after soap_free has destroyed s.
    DispatcherThread *d = static_cast<DispatcherThread *>(s->user);
    TRACE(TR_SMVERBOSE, "Processing Request [Thread %lu]...\n", (unsigned long)pthread_self());
    // The TLS handshake runs here and not in the accept loop, so a slow client holds up just its
    // own worker. ctx is null when TLS is not in use; after a failed handshake no request is read.
    if (s->ctx != nullptr && soap_ssl_accept(s) != SOAP_OK) {
        const char *f = soap_fault_string(s);
        TRACE(TR_SM, "(%s): TLS handshake failed: %s\n", "process_request", f != nullptr ? f : "");
    } else {
        hsm::soap_serve(s);
    }
    // Comes before the context is freed: waiting entries are matched by this pointer, and a later
    // context could get the same address.
    d->connectionDone(s);
    soap_destroy(s);
    soap_end(s);
    soap_free(s); // ends the context and closes its connection
    TRACE(TR_SMVERBOSE, "Done [Thread %lu]\n", (unsigned long)pthread_self());
    // Has to be the last use of d. Once the count reaches zero, the destructor may go on and the
    // dispatcher may be gone.
    d->workerDone();
    return nullptr;
}

void throwNotStarted(const char *fn) {
    throw cTextException("(%s): DispatcherThread not startet!\n", fn);
}

template <typename H> void registerHandler(const char *fn, H *sDispatcherTable::*entry, H *handler) {
    // Held over the whole registration, so that HSM_Comm_ShutdownDispatcher cannot take the
    // dispatcher away in between. The order is this mutex first, then the table lock.
    pthread_mutex_lock(&g_dispatcherMutex);
    DispatcherThread *d = pHSM_Comm_DispatcherThread;
    if (d == nullptr) {
        pthread_mutex_unlock(&g_dispatcherMutex);
        throwNotStarted(fn);
    }
    // Waits until the running handlers have returned, since serveWith holds the read lock during
    // the call. Once a handler is replaced, the old one is no longer in use. A handler must not
    // register anything itself, as it would wait for its own read lock.
    pthread_rwlock_wrlock(&d->m_tableLock);
    d->m_table.*entry = handler;
    pthread_rwlock_unlock(&d->m_tableLock);
    pthread_mutex_unlock(&g_dispatcherMutex);
}

// Looks up the operation's handler and calls it while holding the table's
// read lock; the not-available fault when there is none.
template <typename H, typename F>
int serveWith(struct soap *soap, const char *fn, const char *op, H *sDispatcherTable::*entry,
              F call) {
    DispatcherThread *d = static_cast<DispatcherThread *>(soap->user);
    if (d == nullptr)
        return soap_receiver_fault(soap, "No dispatcher", nullptr);
    // The request has been read completely by now, so the connection leaves the waiting list and
    // can no longer be closed as the oldest one.
    d->requestRead(soap);
    pthread_rwlock_rdlock(&d->m_tableLock);
    H *h = d->m_table.*entry;
    // The lock is released before the fault text is built, so the string work does not hold up a
    // registration.
    if (h == nullptr) {
        pthread_rwlock_unlock(&d->m_tableLock);
        TRACE(TR_ERROR, "(%s): The function \"%s\" is not registered\n", fn, op);
        std::string text = std::string("The function \"") + op + "\" is not available!";
        return soap_receiver_fault(soap, text.c_str(), nullptr);
    }
    // The exception is caught here so that the read lock is released; otherwise the next
    // registration would wait for ever. The client gets a general fault, the exception's text goes
    // to the trace.
    try {
        call(h);
    } catch (const std::exception &e) {
        pthread_rwlock_unlock(&d->m_tableLock);
        TRACE(TR_ERROR, "(%s): the handler of \"%s\" failed: %s\n", fn, op, e.what());
        return soap_receiver_fault(soap, "The handler failed", nullptr);
    }
    pthread_rwlock_unlock(&d->m_tableLock);
    return SOAP_OK;
}

// A responsiveness message is served only when the node it names as its
// sender is the node the connection comes from (soap_security.h).
bool senderRefused(struct soap *soap, const std::string &host, unsigned int port) {
    DispatcherThread *d = static_cast<DispatcherThread *>(soap->user);
    if (d != nullptr && hsmCommSenderIs(soap, d->address(), host, port))
        return false;
    // Records the fault in the context; the caller must then return SOAP_FAULT so that it is sent.
    // A context without a dispatcher is refused as well.
    soap_sender_fault(soap, "The sender is not the node the message names", nullptr);
    return true;
}

// The copy lives in the context's memory, so it outlasts the handler's string until the reply is
// written and soap_end frees it. The extra zeroed byte ends the string: "abc" takes 4 bytes. Null
// means that the allocation failed.
char *CopyStringToSoap(struct soap *soap, const std::string &s) {
    char *p = static_cast<char *>(soap_malloc(soap, s.size() + 1));
    if (p == nullptr)
        return nullptr;
    memset(p, 0, s.size() + 1);
    memcpy(p, s.data(), s.size());
    return p;
}

} // namespace

// ----- DispatcherThread -----------------------------------------------------

DispatcherThread::DispatcherThread(int acceptTimeoutMs, unsigned type, int retryIndex)
    : cThreadBase("None"), m_type(type) {
    // Loads the settings, sets up the listening context, binds, publishes the port and prepares
    // the worker attributes. A constructor that throws does not get its destructor run, so each
    // failing step calls release before it throws. Only a failed bind throws SoapBindException,
    // the sign for the caller to try another port.
    const char *fn = "DispatcherThread::DispatcherThread";
    pthread_rwlock_init(&m_tableLock, nullptr);
    pthread_mutex_init(&m_workerMutex, nullptr);
    pthread_cond_init(&m_workerCond, nullptr);
    // Undoes what has been set up so far. The null test and m_attrInit let it run at any stage;
    // the locks were made before it and are destroyed without a test.
    auto release = [this] {
        if (m_soap != nullptr) {
            soap_destroy(m_soap);
            soap_end(m_soap);
            soap_free(m_soap);
            m_soap = nullptr;
        }
        if (m_attrInit)
            pthread_attr_destroy(&m_workerAttr);
        m_attrInit = false;
        pthread_rwlock_destroy(&m_tableLock);
        pthread_mutex_destroy(&m_workerMutex);
        pthread_cond_destroy(&m_workerCond);
    };

    HSMCommSettings settings;
    std::string why;
    if (hsmCommLoadSettings(settings, &why) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM, "ERROR in HSM soap Communication : %s %s\n", who(),
                     why.c_str());
        release();
        throw cTextException("(%s): Exception: Bad communication settings!", fn);
    }
    // m_address is the address the socket is bound to and also the one the sender checks in
    // ThreadFunc and senderRefused work with.
    if (hsmCommBindAddress(settings, m_address) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "ERROR in HSM soap Communication : %s has no cluster address\n", who());
        release();
        throw cTextException("(%s): Exception: No cluster address!", fn);
    }

    // SetupSOAP
    m_soap = soap_new1(SOAP_IO_DEFAULT);
    if (m_soap == nullptr) {
        release();
        throw cTextException("(%s): Exception: Failed to allocate the SOAP context!", fn);
    }
    soap_set_namespaces(m_soap, hsmNamespaces());
    soapReadStrictly(m_soap);
    soapAnswerWithCanonicalNamespaces(m_soap);
    m_soap->encodingStyle = cuiHSM_encodingStyle;
    m_soap->actor = cuiHSM_actor;
    m_soap->header = nullptr;
    // gSOAP reads a negative time-out as microseconds, so 500 ms becomes -500000. Zero means to
    // wait without limit, and then StopRequested has to end the accept. Values above 2147483 ms
    // would overflow the int.
    m_soap->accept_timeout = acceptTimeoutMs > 0 ? -acceptTimeoutMs * 1000 : 0;
    m_soap->socket_flags = MSG_NOSIGNAL;
    // With the fixed test port the same number has to be bound again after a restart, so
    // SO_REUSEADDR is set. Otherwise the start can move on to the next port.
    m_soap->bind_flags = TEST_DISABLESOAPPORTINC.set ? SO_REUSEADDR : 0;
    // A caller gets as long as the settings allow to send its request and
    // read the answer.
    m_soap->recv_timeout = settings.receiveTimeout;
    m_soap->send_timeout = settings.sendTimeout;
    if (hsmCommServerTls(m_soap, settings) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "ERROR in HSM soap Communication : %s cannot set up TLS\n", who());
        release();
        throw cTextException("(%s): Exception: Failed to set up TLS!", fn);
    }
    if (hsmCommServerAuth(m_soap, settings) != 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "ERROR in HSM soap Communication : %s has no node set secret\n", who());
        release();
        throw cTextException("(%s): Exception: No node set secret!", fn);
    }

    // Each daemon type has its own offset from the base port, and each failed bind moves one
    // further: retryIndex 2 gives the port two above the first choice. A positive number in the
    // test flag replaces the sum; zero or less keeps it.
    m_port = HSM_COMM_BASE_PORT + (int)type + retryIndex;
    if (TEST_DISABLESOAPPORTINC.set) {
        TRACE(TR_SM, "(%s): DISABLESOAPPORTINC testflag is on, value: %d\n", fn,
              TEST_DISABLESOAPPORTINC.number);
        if (TEST_DISABLESOAPPORTINC.number > 0)
            m_port = TEST_DISABLESOAPPORTINC.number;
    }
    // Up to 100 connections may queue in the system before they are accepted. The socket listens
    // from here on, although no request is served until the thread runs.
    SOAP_SOCKET s = soap_bind(m_soap, m_address.c_str(), m_port, 100);
    if (!soap_valid_socket(s)) {
        if (TEST_DISABLESOAPPORTINC.set) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                         "ERROR in HSM soap Communication : %s not able to bind to port %d\n", who(),
                         m_port);
            TRACE(TR_SM, "(%s): Could not bind to port number %d\n", fn, m_port);
        } else {
            trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                         "ERROR in HSM soap Communication : %s not able to bind to port %d will try "
                         "port %d\n",
                         who(), m_port, m_port + 1);
            TRACE(TR_SM, "(%s): Could not bind to port number %d, try with %d \n", fn, m_port,
                  m_port + 1);
        }
        release();
        throw SoapBindException();
    }
    TRACE(TR_SM, "(%s): Socket connection successful %d on port %d\n", fn, (int)s, m_port);

    // Stored after the bind, so that the node set does not announce a port this daemon failed to
    // get. If storing fails, release closes the socket again.
    if (!StoreCommunicationPort(type, m_port)) {
        TRACE(TR_SM, "(%s): Failed to store Communication Port info!\n", fn);
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "ERROR in HSM soap Communication : %s not able to store port to VUDNodeSet\n",
                     who());
        release();
        throw cTextException("(%s): Exception: Failed to store Communication Port info!", fn);
    }
    if (pthread_attr_init(&m_workerAttr) != 0) {
        TRACE(TR_SM, "(%s): Failed to initialize thread attributes!\n", fn);
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "ERROR in HSM soap Communication : %s not able to setup thread attributes\n",
                     who());
        release();
        throw cTextException("(%s): Exception: Failed to initialize thread attributes!", fn);
    }
    m_attrInit = true;
    psSetThreadStackSize(&m_workerAttr, WORKER_STACK);
    // Nobody joins the workers; the destructor relies on the m_workers count instead.
    pthread_attr_setdetachstate(&m_workerAttr, PTHREAD_CREATE_DETACHED);
}

DispatcherThread::~DispatcherThread() {
    // Stops accepting (the stop wakes a waiting accept), then waits for the
    // workers, which still read the table and this object.
    Kill();
    // The loop tests the count again after each wake-up, as a condition variable may wake without
    // cause. A handler must therefore not shut the dispatcher down: its own worker would be
    // counted and the wait would not end.
    pthread_mutex_lock(&m_workerMutex);
    while (m_workers > 0)
        pthread_cond_wait(&m_workerCond, &m_workerMutex);
    // Entries own their duplicate descriptors, so whatever is left has to be closed here.
    for (const Waiting &w : m_waiting)
        close(w.socket);
    m_waiting.clear();
    pthread_mutex_unlock(&m_workerMutex);
    if (m_soap != nullptr) {
        soap_destroy(m_soap);
        soap_end(m_soap);
        soap_free(m_soap);
        m_soap = nullptr;
    }
    if (m_attrInit)
        pthread_attr_destroy(&m_workerAttr);
    pthread_rwlock_destroy(&m_tableLock);
    pthread_mutex_destroy(&m_workerMutex);
    pthread_cond_destroy(&m_workerCond);
}

// Uses shutdown and not close: a blocked accept wakes up, while the descriptor number stays taken
// until the context is freed. Closing it here could let another thread get the same number while
// the accept still uses it.
void DispatcherThread::StopRequested() {
    if (m_soap != nullptr && soap_valid_socket(m_soap->master))
        shutdown(m_soap->master, SHUT_RDWR);
}

// Called before the thread is created. If the worker counted itself, the destructor could see zero
// while a worker was just starting.
void DispatcherThread::workerStarted() {
    pthread_mutex_lock(&m_workerMutex);
    m_workers++;
    pthread_mutex_unlock(&m_workerMutex);
}

void DispatcherThread::workerDone() {
    pthread_mutex_lock(&m_workerMutex);
    // Signalled with the mutex held, so the destructor cannot leave its wait and destroy the
    // condition variable before this thread has unlocked.
    if (--m_workers == 0)
        pthread_cond_broadcast(&m_workerCond);
    pthread_mutex_unlock(&m_workerMutex);
}

// Limits the connections whose request has not been read yet, so that silent clients cannot use up
// threads and descriptors. New entries go to the back, so the front is the oldest. ThreadFunc
// calls this before the worker exists, so the entry is there when the worker comes to remove it.
void DispatcherThread::waiting(struct soap *connection) {
    // The duplicate keeps the socket's number ours until the entry goes,
    // whenever the worker closes its own descriptor.
    int dup = fcntl(connection->socket, F_DUPFD_CLOEXEC, 0);
    pthread_mutex_lock(&m_workerMutex);
    if (dup >= 0)
        m_waiting.push_back({connection, dup});
    // Without a duplicate (no descriptor left) the new connection is the
    // one that goes, after the oldest waiting one.
    while (!m_waiting.empty() && (m_waiting.size() > DISPATCHER_WAITING_MAX || dup < 0)) {
        Waiting oldest = m_waiting.front();
        m_waiting.pop_front();
        TRACE(TR_SM, "(%s): %zu connections wait for their request: the oldest is closed\n",
              "DispatcherThread::waiting", m_waiting.size() + 1);
        // shutdown acts on the connection itself, which both descriptors share, so the worker's
        // blocked read ends. The close then gives back just the duplicate; the worker closes its
        // own descriptor.
        shutdown(oldest.socket, SHUT_RDWR);
        close(oldest.socket);
        // Without a duplicate a single old connection is given up; without this break the loop
        // would empty the whole list.
        if (dup < 0)
            break;
    }
    pthread_mutex_unlock(&m_workerMutex);
    // The new connection is ended but not freed. Its worker still starts, finds the connection
    // closed and cleans up in the normal way, which keeps the worker count right.
    if (dup < 0)
        shutdown(connection->socket, SHUT_RDWR);
}

// Ends the waiting state of a connection. Finding no entry is normal, as it may have been pushed
// out or removed before. Closing the duplicate does not end the connection, which the worker still
// holds through its own descriptor.
void DispatcherThread::requestRead(struct soap *connection) {
    pthread_mutex_lock(&m_workerMutex);
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if (it->connection == connection) {
            close(it->socket);
            m_waiting.erase(it);
            break;
        }
    pthread_mutex_unlock(&m_workerMutex);
}

void DispatcherThread::ThreadFunc() {
    const char *fn = "DispatcherThread::ThreadFunc";
    // Each call handles at most one connection and returns. With an accept time-out of 0, as used
    // by HSM_Comm_StartUpDispatcher, it blocks here until a client comes or StopRequested shuts
    // the socket down.
    SOAP_SOCKET s = soap_accept(m_soap);
    // Tested before the socket, because a stop also makes the accept fail and should not be traced
    // as an error. A connection that came in just then is dropped.
    if (!m_bRun.load()) {
        if (soap_valid_socket(s))
            soap_force_closesock(m_soap);
        return;
    }
    if (!soap_valid_socket(s)) {
        // gSOAP leaves errnum at 0 when the accept merely timed out; another value is a system
        // error.
        if (m_soap->errnum == 0)
            TRACE(TR_SMVERBOSE, "(%s): Timeout from accept!\n", fn);
        else {
            TRACE(TR_SM, "(%s): Failed to accept connection!\n", fn);
            psThreadDelay(100); // no busy loop while descriptors are short
        }
        return;
    }
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    memset(&peer, 0, sizeof peer);
    // Strangers are turned away before a context is copied, a thread started or a byte of the
    // request read.
    if (getpeername(s, (struct sockaddr *)&peer, &len) != 0 ||
        !hsmCommSenderAllowed(peer, len, m_address)) {
        soap_force_closesock(m_soap);
        return;
    }
    // Used for the trace alone. ntohl puts the first part of the address into the top byte, so
    // 0x0A0B0C0D is printed as the parts 10, 11, 12 and 13. For a peer that is not IPv4 it stays
    // 0.
    unsigned long ip = 0;
    if (peer.ss_family == AF_INET)
        ip = ntohl(((struct sockaddr_in &)peer).sin_addr.s_addr);
    TRACE(TR_SMVERBOSE, "(%s): Server accepts socket %d connection from IP %ld.%ld.%ld.%ld\n", fn,
          (int)s, (long)((ip >> 24) & 0xFF), (long)((ip >> 16) & 0xFF), (long)((ip >> 8) & 0xFF),
          (long)(ip & 0xFF));
    // The worker gets a context of its own with the listener's settings and the accepted socket,
    // while m_soap goes on listening. If the copy fails, m_soap still owns the connection and has
    // to close it.
    struct soap *copy = soap_copy(m_soap);
    if (copy == nullptr) {
        TRACE(TR_SM, "(%s): Failed to copy soap datastructure!\n", fn);
        soap_force_closesock(m_soap);
        return;
    }
    m_soap->socket = SOAP_INVALID_SOCKET; // the copy owns the connection now
    // The way back from a context to its dispatcher: process_request, serveWith and senderRefused
    // all read it.
    copy->user = this;
    waiting(copy);
    workerStarted();
    pthread_t tid;
    int rc = pthread_create(&tid, &m_workerAttr, process_request, copy);
    if (rc != 0) {
        TRACE(TR_SM,
              "(%s): Could not create worker thread, call returns with rc(%ld), errno(%d), "
              "reason(%s)\n",
              fn, (long)rc, rc, strerror(rc));
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM,
                     "Could not process HSM communication request in new thread, reason(%s)\n",
                     strerror(rc));
        // Without a thread the request is served right here. No other connection is accepted
        // meanwhile, but the client gets its answer, and process_request frees the copy and lowers
        // the worker count as usual.
        process_request(copy);
        return;
    }
    TRACE(TR_SMVERBOSE, "(%s): Created worker thread %d with result %d\n", fn, (int)tid, rc);
}

// Reads this node's stored port for a daemon type, which may belong to another process. All
// failures give 0, as does an unknown type, so a caller cannot tell them apart.
int DispatcherThread::ReadCommunicationPort(unsigned type) {
    const char *fn = "DispatcherThread::ReadCommunicationPort";
    try {
        NodeInformations nodes;
        if (nodes.ReadNodeInformation() != 0) {
            TRACE(TR_SM, "(%s): Failed to read NSR Nodeset information\n", fn);
            return 0;
        }
        int16_t me = getMyInstanceNo();
        if (me <= 0) {
            TRACE(TR_SM, "(%s): getInstanceNo() failed!\n", fn);
            return 0;
        }
        NodeInfo *n = nodes.FindNodeInfo(me);
        if (n == nullptr) {
            TRACE(TR_SM, "(%s): Failed to find nodeID(%d) in the NodeInformations!\n", fn, me);
            return 0;
        }
        int32_t *field = portFieldOf(*n, type);
        return field != nullptr ? *field : 0;
    } catch (const cTextException &e) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM, "(%s): Caught exception.\n", fn);
        TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", fn, e.what());
        return 0;
    }
}

// Gives 1 for success and 0 for failure, the reverse of the node set calls it uses. The node set
// is read afresh, one field of this node's record is changed, and the set is written back.
int DispatcherThread::StoreCommunicationPort(unsigned type, int port) {
    const char *fn = "DispatcherThread::StoreCommunicationPort";
    try {
        int16_t me = getMyInstanceNo();
        if (me <= 0) {
            TRACE(TR_SM, "(%s): getInstanceNo() failed!\n", fn);
            return 0;
        }
        NodeInformations nodes;
        if (nodes.ReadNodeInformation() != 0) {
            TRACE(TR_SM, "(%s): Failed to read NSR Nodeset information\n", fn);
            return 0;
        }
        NodeInfo *n = nodes.FindNodeInfo(me);
        if (n == nullptr) {
            TRACE(TR_SM, "(%s): Failed to find nodeID(%d) in the NodeInformations!\n", fn, me);
            return 0;
        }
        int32_t *field = portFieldOf(*n, type);
        // A type without a port field counts as stored, and an unchanged port saves the write; a
        // daemon that restarts on its old port leaves the node set as it is.
        if (field == nullptr || *field == port)
            return 1;
        *field = port;
        if (nodes.WriteNodeInformation() != 0) {
            TRACE(TR_SM, "Failed to write NSR Nodeset information\n");
            return 0;
        }
        return 1;
    } catch (const cTextException &e) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM, "(%s): Caught exception.\n", fn);
        TRACE(TR_SM, "(%s): Caught exception: \"%s\"\n", fn, e.what());
        return 0;
    }
}

// ----- Start, shutdown, port -------------------------------------------------

void HSM_Comm_SetStartupAttempts(int attempts, int firstPauseMs) {
    // Values out of range are corrected: fewer than one try becomes 1, a negative pause becomes 0.
    // Call this before HSM_Comm_StartUpDispatcher, which reads both values under a mutex not taken
    // here.
    g_startAttempts = attempts > 0 ? attempts : 1;
    g_firstPauseMs = firstPauseMs >= 0 ? firstPauseMs : 0;
}

void HSM_Comm_StartUpDispatcher(unsigned daemonType) {
    const char *fn = "HSM_Comm_StartUpDispatcher";
    // Held through all tries and pauses, so registrations, port queries and a shutdown wait until
    // the start has succeeded or failed. Every throw below has to unlock first.
    pthread_mutex_lock(&g_dispatcherMutex);
    if (pHSM_Comm_DispatcherThread != nullptr) {
        pthread_mutex_unlock(&g_dispatcherMutex);
        TRACE(TR_SM, "(%s): Dipatcher Thread already started !\n", fn);
        throw cTextException("(%s): Dispatcher Thread already started!\n", fn);
    }
    DispatcherThread *d = nullptr;
    int retry = 0;
    int pause = g_firstPauseMs;
    for (int attempt = 0; d == nullptr; ++attempt) {
        try {
            d = new DispatcherThread(0, daemonType, retry);
            break;
        } catch (const SoapBindException &) {
            // The port moves on only after a failed bind. If two binds fail and then storing the
            // port fails, the next try uses index 2 again. With the test flag the port stays fixed
            // and the same one is tried anew.
            if (!TEST_DISABLESOAPPORTINC.set)
                retry++;
        } catch (const cTextException &e) {
            TRACE(TR_SM, "(%s): %s\n", fn, e.what());
        }
        trLogDiagMsg(trSrcFile, __LINE__, TR_SM, "(%s) : Could not start Dispatcher Thread ... try again.\n",
                     who());
        TRACE(TR_SM, "(%s:%s): Could not start Dispatcher Thread ... try again.\n", fn, who());
        // The last failure throws at once, without another pause: 10 tries have 9 pauses between
        // them.
        if (attempt + 1 >= g_startAttempts) {
            pthread_mutex_unlock(&g_dispatcherMutex);
            throw cTextException("(%s): Exception: Could not start the Dispatcher Thread!", fn);
        }
        psThreadDelay(pause);
        // Doubles up to 2000 ms. From 100 the pauses are 100, 200, 400, 800, 1600 and then four of
        // 2000, about 11 seconds in all. The first pause is not limited by this line.
        pause = pause * 2 > 2000 ? 2000 : pause * 2;
    }
    // From here on handlers can be registered. A request that is served before its handler is
    // there gets the not-available fault from serveWith.
    pHSM_Comm_DispatcherThread = d;
    pthread_mutex_unlock(&g_dispatcherMutex);
    // A failed thread start leaves a dispatcher without a thread: handlers
    // can be registered, no request is served (traced by Create).
    d->Create();
}

void HSM_Comm_ShutdownDispatcher() {
    pthread_mutex_lock(&g_dispatcherMutex);
    DispatcherThread *d = pHSM_Comm_DispatcherThread;
    // The pointer is cleared under the mutex, but the object is deleted after the unlock. The
    // destructor waits for the workers, and a handler still running may need this mutex, for
    // example through HSM_Comm_GetServicePort. Without a dispatcher the delete of null does
    // nothing.
    pHSM_Comm_DispatcherThread = nullptr;
    pthread_mutex_unlock(&g_dispatcherMutex);
    delete d;
}

// Needs a running dispatcher in this process and throws otherwise, yet the port comes from the
// node set, so daemonType may name another daemon of this node. A failed read gives 0 and does not
// throw.
int HSM_Comm_GetServicePort(unsigned daemonType) {
    const char *fn = "HSM_Comm_GetServicePort";
    pthread_mutex_lock(&g_dispatcherMutex);
    bool running = pHSM_Comm_DispatcherThread != nullptr;
    pthread_mutex_unlock(&g_dispatcherMutex);
    if (!running) {
        TRACE(TR_SM, "(%s): Dipatcher Thread not started yet !\n", fn);
        throw cTextException("(%s): Dispatcher Thread not started!\n", fn);
    }
    int port = DispatcherThread::ReadCommunicationPort(daemonType);
    TRACE(TR_SM, "(%s): got port nr : %d\n", fn, port);
    return port;
}

// ----- Registrations ----------------------------------------------------------

#define HSM_COMM_REGISTER(op)                                                                      \
    void HSM_Comm_Register_##op(HSM_Comm_Function_##op *handler) {                                 \
        registerHandler("HSM_Comm_Register_" #op, &sDispatcherTable::op, handler);                  \
    }
// Each line defines one public function: ScoutCommand gives HSM_Comm_Register_ScoutCommand, which
// sets the table entry of that name. The table keeps the bare pointer, so the handler object must
// live until it is replaced or the dispatcher has shut down. Registering null makes the operation
// unavailable again.
HSM_COMM_REGISTER(IsScoutManagerOfFileSystem)
HSM_COMM_REGISTER(ChangeFileStatus)
HSM_COMM_REGISTER(ScoutStopWorkOnFilesystem)
HSM_COMM_REGISTER(ScoutReclaimFileSystem)
HSM_COMM_REGISTER(ScoutCommand)
HSM_COMM_REGISTER(ScoutGetStatusOfFilesystem)
HSM_COMM_REGISTER(ScoutScanFileSystemNow)
HSM_COMM_REGISTER(StartObjectQuery)
HSM_COMM_REGISTER(GetOneQueryResult)
HSM_COMM_REGISTER(StopObjectQuery)
HSM_COMM_REGISTER(RemoveStubRestoreInformations)
HSM_COMM_REGISTER(ResponsivenessServiceJoin)
HSM_COMM_REGISTER(ResponsivenessServiceLeave)
HSM_COMM_REGISTER(ResponsivenessServicePing)
HSM_COMM_REGISTER(ResponsivenessServiceJoinResponse)
HSM_COMM_REGISTER(ResponsivenessServiceLeaveResponse)
HSM_COMM_REGISTER(ResponsivenessServicePingResponse)
HSM_COMM_REGISTER(ResponsivenessServicePeerFails)
HSM_COMM_REGISTER(SynchronizeDMAPIDispositions)
#undef HSM_COMM_REGISTER

// ----- The service functions the generated dispatch calls ---------------------

namespace hsm {

// Answers 0 without a handler, so it tells a caller that the dispatcher is alive, even before
// anything is registered. As it does not pass through serveWith, it has to take the connection off
// the waiting list itself.
int hsm__CheckCommunicationPartner(struct soap *soap, int &result) {
    if (DispatcherThread *d = static_cast<DispatcherThread *>(soap->user))
        d->requestRead(soap);
    result = 0;
    return SOAP_OK;
}

int hsm__IsScoutManagerOfFileSystem(struct soap *soap, std::string FileSystem, int &result) {
    return serveWith(soap, "hsm__IsScoutManagerOfFileSystem", "IsScoutManagerOfFileSystem",
                     &sDispatcherTable::IsScoutManagerOfFileSystem,
                     [&](auto *h) { result = h->IsScoutManagerOfFileSystem(FileSystem); });
}

int hsm__ChangeFileStatus(struct soap *soap, std::string FileSystem, std::string FilePath,
                          std::string FileName, int FileStatus, int &result) {
    // The lambda writes result by reference while the table lock is held. If there is no handler
    // or it throws, result stays unset and the client receives a fault instead.
    return serveWith(soap, "hsm__ChangeFileStatus", "ChangeFileStatus",
                     &sDispatcherTable::ChangeFileStatus, [&](auto *h) {
                         result = h->ChangeFileStatus(FileSystem, FilePath, FileName, FileStatus);
                     });
}

int hsm__ScoutStopWorkOnFilesystem(struct soap *soap, std::string FileSystem, int &result) {
    return serveWith(soap, "hsm__ScoutStopWorkOnFilesystem", "ScoutStopWorkOnFilesystem",
                     &sDispatcherTable::ScoutStopWorkOnFilesystem,
                     [&](auto *h) { result = h->ScoutStopWorkOnFilesystem(FileSystem); });
}

int hsm__ScoutReclaimFileSystem(struct soap *soap, std::string FileSystem, int &result) {
    return serveWith(soap, "hsm__ScoutReclaimFileSystem", "ScoutReclaimFileSystem",
                     &sDispatcherTable::ScoutReclaimFileSystem,
                     [&](auto *h) { result = h->ScoutReclaimFileSystem(FileSystem); });
}

int hsm__ScoutCommand(struct soap *soap, int command, int &result) {
    // Carries no file system: the client has either chosen the scout beforehand or sends the
    // command to every scout.
    return serveWith(soap, "hsm__ScoutCommand", "ScoutCommand", &sDispatcherTable::ScoutCommand,
                     [&](auto *h) { result = h->ScoutCommand(command); });
}

int hsm__ScoutGetStatusOfFilesystem(struct soap *soap, std::string FileSystem,
                                    struct hsm__ScoutGetStatusOfFilesystemResponse &out) {
    return serveWith(soap, "hsm__ScoutGetStatusOfFilesystem", "ScoutGetStatusOfFilesystem",
                     &sDispatcherTable::ScoutGetStatusOfFilesystem, [&](auto *h) {
                         // The locals start at zero, so an output the handler leaves alone is sent
                         // as 0 or false. They also bridge the types, as the handler works with
                         // long and int while the response has wider numbers and booleans.
                         long next = 0;
                         int scan = 0, search = 0, creation = 0, lastError = 0;
                         h->ScoutGetStatusOfFilesystem(FileSystem, next, scan, search, creation,
                                                       lastError);
                         out.response.NextScanTime = (long long)next;
                         out.response.ScanStarted = scan != 0;
                         out.response.SearchStarted = search != 0;
                         out.response.CreationStarted = creation != 0;
                         out.response.LastError = (long long)lastError;
                     });
}

int hsm__ScoutScanFileSystemNow(struct soap *soap, std::string FileSystem, int &result) {
    return serveWith(soap, "hsm__ScoutScanFileSystemNow", "ScoutScanFileSystemNow",
                     &sDispatcherTable::ScoutScanFileSystemNow,
                     [&](auto *h) { result = h->ScoutScanFileSystemNow(FileSystem); });
}

int hsm__StartObjectQuery(struct soap *soap, std::string FileSystem, std::string ruleSet,
                          int &result) {
    return serveWith(soap, "hsm__StartObjectQuery", "StartObjectQuery",
                     &sDispatcherTable::StartObjectQuery,
                     [&](auto *h) { result = h->StartObjectQuery(FileSystem, ruleSet); });
}

int hsm__GetOneQueryResult(struct soap *soap, std::string FileSystem, int queryID, char *&result) {
    return serveWith(soap, "hsm__GetOneQueryResult", "GetOneQueryResult",
                     &sDispatcherTable::GetOneQueryResult, [&](auto *h) {
                         // The handler's string may end with this statement, while the reply is
                         // written after the return, hence the copy into the context. If the copy
                         // fails, result is null and the client call returns null.
                         result = CopyStringToSoap(soap, h->GetOneQueryResult(FileSystem, queryID));
                     });
}

int hsm__StopObjectQuery(struct soap *soap, std::string FileSystem, int queryID, int &result) {
    // The id arrives as an int although the client function takes an unsigned one; the handler
    // gets it as it came.
    return serveWith(soap, "hsm__StopObjectQuery", "StopObjectQuery",
                     &sDispatcherTable::StopObjectQuery,
                     [&](auto *h) { result = h->StopObjectQuery(FileSystem, queryID); });
}

int hsm__RemoveStubRestoreInformations(struct soap *soap, std::string FileSystem, int &result) {
    return serveWith(soap, "hsm__RemoveStubRestoreInformations", "RemoveStubRestoreInformations",
                     &sDispatcherTable::RemoveStubRestoreInformations,
                     [&](auto *h) { result = h->RemoveStubRestoreInformations(FileSystem); });
}

int hsm__ResponsivenessServiceJoin(struct soap *soap, unsigned int serviceVersion,
                                   std::string sourceHost, unsigned int sourcePort,
                                   unsigned int messageId) {
    // The sender is checked before the handler is looked up, so a refused message never reaches
    // the handler. As the fault goes back on the same connection, the sender's short wait for an
    // answer sees it and reports a failure.
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    return serveWith(soap, "hsm__ResponsivenessServiceJoin", "ResponsivenessServiceJoin",
                     &sDispatcherTable::ResponsivenessServiceJoin, [&](auto *h) {
                         h->ResponsivenessServiceJoin(serviceVersion, sourceHost, sourcePort,
                                                      messageId);
                     });
}

int hsm__ResponsivenessServiceLeave(struct soap *soap, std::string sourceHost,
                                    unsigned int sourcePort, unsigned int messageId) {
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    return serveWith(soap, "hsm__ResponsivenessServiceLeave", "ResponsivenessServiceLeave",
                     &sDispatcherTable::ResponsivenessServiceLeave, [&](auto *h) {
                         h->ResponsivenessServiceLeave(sourceHost, sourcePort, messageId);
                     });
}

int hsm__ResponsivenessServicePing(struct soap *soap, std::string sourceHost,
                                   unsigned int sourcePort, unsigned int messageId) {
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    // A handler that accepts the message returns nothing to the client. The ping is answered by a
    // separate ResponsivenessServicePingResponse message in the other direction.
    return serveWith(soap, "hsm__ResponsivenessServicePing", "ResponsivenessServicePing",
                     &sDispatcherTable::ResponsivenessServicePing, [&](auto *h) {
                         h->ResponsivenessServicePing(sourceHost, sourcePort, messageId);
                     });
}

int hsm__ResponsivenessServiceJoinResponse(struct soap *soap, unsigned int serviceVersion,
                                           std::string sourceHost, unsigned int sourcePort,
                                           unsigned int messageId, int response) {
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    return serveWith(soap, "hsm__ResponsivenessServiceJoinResponse",
                     "ResponsivenessServiceJoinResponse",
                     &sDispatcherTable::ResponsivenessServiceJoinResponse, [&](auto *h) {
                         // The response value and the message id are passed on unchanged; what
                         // they mean is up to the handler.
                         h->ResponsivenessServiceJoinResponse(serviceVersion, sourceHost,
                                                              sourcePort, messageId, response);
                     });
}

int hsm__ResponsivenessServiceLeaveResponse(struct soap *soap, std::string sourceHost,
                                            unsigned int sourcePort, unsigned int messageId,
                                            int response) {
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    return serveWith(soap, "hsm__ResponsivenessServiceLeaveResponse",
                     "ResponsivenessServiceLeaveResponse",
                     &sDispatcherTable::ResponsivenessServiceLeaveResponse, [&](auto *h) {
                         h->ResponsivenessServiceLeaveResponse(sourceHost, sourcePort, messageId,
                                                               response);
                     });
}

int hsm__ResponsivenessServicePingResponse(struct soap *soap, std::string sourceHost,
                                           unsigned int sourcePort, unsigned int messageId) {
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    return serveWith(soap, "hsm__ResponsivenessServicePingResponse",
                     "ResponsivenessServicePingResponse",
                     &sDispatcherTable::ResponsivenessServicePingResponse, [&](auto *h) {
                         h->ResponsivenessServicePingResponse(sourceHost, sourcePort, messageId);
                     });
}

int hsm__ResponsivenessServicePeerFails(struct soap *soap, std::string sourceHost,
                                        unsigned int sourcePort, std::string failingHost,
                                        unsigned int failingPort) {
    if (senderRefused(soap, sourceHost, sourcePort))
        return SOAP_FAULT;
    // The failing node is a third party, so the connection proves nothing about it. It has to be a
    // member of the node set at least, or a report could bring an unknown host into the handler.
    if (!hsmCommIsPeer(failingHost, failingPort))
        return soap_sender_fault(soap, "The failing node is no node of the node set", nullptr);
    return serveWith(soap, "hsm__ResponsivenessServicePeerFails", "ResponsivenessServicePeerFails",
                     &sDispatcherTable::ResponsivenessServicePeerFails, [&](auto *h) {
                         h->ResponsivenessServicePeerFails(sourceHost, sourcePort, failingHost,
                                                           failingPort);
                     });
}

int hsm__SynchronizeDMAPIDispositions(struct soap *soap) {
    // Names no source node, so there is no sender check as in the responsiveness messages; the
    // address check in ThreadFunc has already been passed. There is no result, and the sender
    // learns of a missing handler through the fault.
    return serveWith(soap, "hsm__SynchronizeDMAPIDispositions", "SynchronizeDMAPIDispositions",
                     &sDispatcherTable::SynchronizeDMAPIDispositions,
                     [&](auto *h) { h->SynchronizeDMAPIDispositions(); });
}

} // namespace hsm
