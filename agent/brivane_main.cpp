// The agent's start-up and request serving: option file, daemonising,
// tracing, the SOAP service (TLS unless the option file asks for plain
// HTTP on the loopback address), the pid lock, the accept loop with its idle
// tick, the capped worker threads and the signal thread that ends the agent.
#include "agent/brivane_main.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "agent/brivane_connection.h"
#include "agent/brivane_factory.h"
#include "agent/dhsm_slave.h"
#include "foundation/text_exception.h"
#include "hsm/cluster/soap_namespaces.h"
#include "hsm/common/hsm_daemon_lock.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/dmapi/dmi_daemon_session.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "foundation/environment.h"

// Starts the agent and then serves connections until a signal or a fatal accept error ends it.
// brivaneMain runs the steps in an order that matters: options and key file are checked while the
// terminal is still there, then the process detaches, blocks the shutdown signals, starts tracing,
// sets up SOAP and binds the port. The main thread then accepts connections on one master soap
// context and hands a copy of it, with the peer's address, to a detached worker. Shutdown comes
// from brivaneWaitSignal, which ends the whole process, while the signal set and thread attributes
// are shared through file-level variables.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Filled and blocked in brivaneMain, then read by the signal thread through a pointer, so it must
// outlive that function's locals.
sigset_t signalSet;
pthread_attr_t threadAttr;

// Literal XML, the encoding style of the agent's responses.
const char kLiteralXmlStyle[] = "http://xml.apache.org/xml-soap/literalxml";

// Called on each way out of brivaneMain after the lock object is set up, and by the signal thread;
// the earlier exits do without it.
void releasePidLock() {
    HsmDaemonLock::die();
}

// The key file must be readable by root alone.
bool keyFileIsPrivate(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        printf("Cannot read the TLS key file %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    // Any group or other permission bit refuses the file: 0640 & 077 leaves 040, while 0600 and
    // 0400 leave 0. As stat follows symbolic links, the owner and mode tested are those of the
    // target.
    if (st.st_uid != 0 || (st.st_mode & 077) != 0) {
        printf("The TLS key file %s must be owned by root with mode 0600!\n", path.c_str());
        return false;
    }
    return true;
}

// The numeric address of the socket's peer ("" when it has none).
std::string peerAddress(int fd) {
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    // Stays empty for a socket family other than the two below, so such a peer also yields "".
    char text[INET6_ADDRSTRLEN] = "";
    if (getpeername(fd, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0)
        return "";
    if (peer.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&peer)->sin_addr, text,
                  sizeof text);
    } else if (peer.ss_family == AF_INET6) {
        const struct in6_addr &a6 = reinterpret_cast<struct sockaddr_in6 *>(&peer)->sin6_addr;
        // An IPv4 peer of a dual-stack socket is the same address as over IPv4.
        if (IN6_IS_ADDR_V4MAPPED(&a6))
            inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
        else
            inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
    return text;
}

// Tells errors that concern one connection or a passing shortage from those of the listening
// socket itself. Linux reports pending network errors of a new connection through accept, hence
// the network codes here. A code not listed, such as EBADF, ends the accept loop.
bool transientAcceptError(int err) {
    switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

} // namespace

// Detaches from the terminal; only the last child goes on with 0, and a failing step returns its
// own number, 1 to 5, with 1 for either fork. The parents leave by _exit, which does not flush
// stdio, so the caller flushes stdout beforehand or buffered text could be lost or printed twice.
int sessdetach() {
    pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid > 0)
        _exit(0);
    if (setsid() < 0)
        return 2;
    // The session leader could gain a controlling terminal again by opening one; its child, not
    // being a leader, cannot.
    pid = fork();
    if (pid < 0)
        return 1;
    if (pid > 0)
        _exit(0);
    umask(022);
    for (int fd = 0; fd < 256; ++fd)
        close(fd);
    // With the low descriptors closed, open gives 0 and the two dups must give 1 and 2, so that
    // stdout and stderr reach the console. Another result means that the order was upset.
    int fd = open("/dev/console", O_WRONLY | O_NOCTTY);
    if (fd < 0)
        return 3;
    if (dup(fd) != 1 || dup(fd) != 2)
        return 4;
    close(fd);
    const char *vars[] = {"VUD_DIR", "VUD_CONFIG", "VUD_LOG"};
    for (const char *var : vars) {
        const char *value = euGetEnv(var);
        // A relative path in one of these variables is resolved against the working directory, so
        // the change to "/" is left out for it.
        if (value && value[0] != '/')
            return 0;
    }
    if (chdir("/") != 0)
        return 5;
    return 0;
}

// Needs the option file read already, since flags and destination come from the Factory's options.
// The trace object is created even without flags; only the output is then not begun.
void StartTracing() {
    if (new_TraceObject(ctDIJavaGUI, (unsigned long)pthread_self(), trTIDProc) != 0) {
        printf("Unable to create TRACE Object!\n");
        exit(2);
    }
    cBrivaneOptions &options = Factory.Options();
    if (options.TraceFlags.empty())
        return;
    std::string destination = "STDOUT";
    if (!options.TraceFile.empty())
        destination = options.InstallPath(options.TraceFile);
    trBegin(destination.c_str(), 1);
    for (const std::string &flag : options.TraceFlags)
        trEnable(flag.c_str(), 0);
}

// Readies the master context that each connection's copy is made from. On false a message has been
// printed and the context is already initialised, so the caller still has to call soap_done.
bool SetupSOAP(struct soap *soap) {
    soap_init(soap);
    // Texts are UTF-8 both ways, a document that is not well formed is
    // refused, and answers carry the canonical namespace names.
    soap_set_mode(soap, SOAP_C_UTFSTRING);
    soap_set_namespaces(soap, brivaneNamespaces());
    soapReadStrictly(soap);
    soapAnswerWithCanonicalNamespaces(soap);
    soap->encodingStyle = kLiteralXmlStyle;
    soap->actor = "";
    soap->header = nullptr;
    cBrivaneOptions &options = Factory.Options();
    int32_t timeout = options.AgentTimeOut > 0 ? options.AgentTimeOut : 0;
    // gSOAP takes a negative timeout as microseconds, so AgentTimeOut counts milliseconds: 500
    // gives -500000, half a second. Zero or less gives 0, which waits without limit, and the
    // accept loop then gets no idle tick.
    soap->accept_timeout = -1000 * timeout;
    soap->recv_timeout = BRIVANE_REQUEST_SECONDS;
    soap->send_timeout = BRIVANE_ANSWER_SECONDS;
    soap->bind_flags = SO_REUSEADDR;
    if (options.PlainHttp)
        return true;
    // TLS 1.2 or later; a client certificate only with a client CA (below).
    if (soap_ssl_server_context(soap, SOAP_SSL_NO_AUTHENTICATION | SOAP_TLSv1_2 | SOAP_TLSv1_3,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                "brivane") != SOAP_OK ||
        !soap->ctx) {
        printf("Unable to set up TLS!\n");
        return false;
    }
    // TLS 1.2: an ephemeral key exchange and an AEAD cipher only (TLS 1.3
    // has nothing else).
    if (SSL_CTX_set_cipher_list(soap->ctx, "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL") != 1) {
        printf("Unable to set up TLS!\n");
        return false;
    }
    SSL_CTX_set_options(soap->ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The context above was created without file names, so certificate and key are loaded here.
    // The check that they belong together comes last because it needs both.
    std::string cert = options.InstallPath(options.TlsCertificateFile);
    std::string key = options.InstallPath(options.TlsKeyFile);
    if (SSL_CTX_use_certificate_chain_file(soap->ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(soap->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(soap->ctx) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        printf("Unable to load the TLS certificate %s and key %s: %s\n", cert.c_str(), key.c_str(),
               text);
        return false;
    }
    // With a client CA every connection must present a certificate it
    // signed, before any request (and so before any login).
    if (!options.TlsClientCaFile.empty()) {
        std::string ca = options.InstallPath(options.TlsClientCaFile);
        // The CA file is read twice: these names are only sent to clients as a hint, while the
        // verify locations are what certificates are checked against.
        STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca.c_str());
        if (SSL_CTX_load_verify_locations(soap->ctx, ca.c_str(), nullptr) != 1 || !names) {
            char text[256];
            ERR_error_string_n(ERR_get_error(), text, sizeof text);
            printf("Unable to load the TLS client CA %s: %s\n", ca.c_str(), text);
            if (names)
                sk_X509_NAME_pop_free(names, X509_NAME_free);
            return false;
        }
        // The context takes ownership of the names here, so they are freed only on the failure
        // path above.
        SSL_CTX_set_client_CA_list(soap->ctx, names);
        SSL_CTX_set_verify(soap->ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    return true;
}

// Ends the context as well as the request: soap_destroy and soap_end release what was allocated in
// it, then soap_free releases the context itself. It must therefore be a heap context such as one
// from soap_copy, and the caller must not touch it afterwards.
void serve_request(struct soap *soap) {
    TRACE(TR_ENTER, "Processing Request [Thread %lu]...\n", (unsigned long)pthread_self());
    ServeOneRequest(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    TRACE(TR_EXIT, "Done [Thread %lu]\n", (unsigned long)pthread_self());
}

namespace {

// An accepted connection and the peer address it was admitted for.
struct Accepted {
    // The connection's own copy of the master context, already holding the accepted socket.
    struct soap *soap;
    std::string address;
};

} // namespace

// Runs detached because no thread joins the workers. It owns the Accepted record and deletes it
// after serving, but leaves the soap context alone once ServeConnection has returned.
void *process_request(void *arg) {
    pthread_detach(pthread_self());
    Accepted *accepted = static_cast<Accepted *>(arg);
    ServeConnection(accepted->soap, accepted->address);
    delete accepted;
    return nullptr;
}

// Relies on the signals being blocked in every thread, or one could be delivered elsewhere and
// kill the process before the clean-up. It does not return.
void *brivaneWaitSignal(void *arg) {
    TREnterExit<char> guard(trSrcFile, __LINE__, "brivaneWaitSignal");
    sigset_t *set = static_cast<sigset_t *>(arg);
    TRACE(TR_ENTER, "Awaiting shutdown signal [Thread %d]...\n", (int)pthread_self());
    int sig = 0;
    int rc;
    // sigwait returns an error number instead of setting errno. Only EINTR waits again; any other
    // error leaves the loop too and shuts the agent down.
    do {
        rc = sigwait(set, &sig);
        TRACE(TR_THREAD, "(%s): sigwait returned(%d), reason(%s)\n", "brivaneWaitSignal", rc,
              strerror(rc));
    } while (rc == EINTR);
    TRACE(TR_EXIT, "Shutdown signal %d received [Thread %d]\n", sig, (int)pthread_self());
    StopDHSMSlave();
    releasePidLock();
    // _exit does not flush stdio buffers, so it is done here.
    fflush(nullptr);
    // Workers and requests in progress end with the process.
    _exit(0);
}

int brivaneMain(int argc, char **argv) {
    if (geteuid() != 0) {
        printf("Only root can use this program!\n");
        exit(1);
    }
    cBrivaneOptions &options = Factory.Options();
    try {
        options.ReadOptionFile("brivane.opt");
    } catch (const cTextException &e) {
        printf("%s", e.what());
        exit(1);
    }
    // Checked before detaching, so that the message still reaches the terminal of whoever started
    // the agent.
    if (!options.PlainHttp && !keyFileIsPrivate(options.InstallPath(options.TlsKeyFile)))
        exit(1);
    fflush(stdout);

    if (!options.NoDetach) {
        int rc = sessdetach();
        if (rc != 0) {
            // Saved before printf, which may change errno.
            int err = errno;
            printf("Unable to daemonize due to error(%d), errno(%d), reason(%s)!\n", rc, err,
                   strerror(err));
            exit(1);
        }
        if (options.DebugStop) {
            fprintf(stderr, "+++ Debug stop in PID %d +++\n", (int)getpid());
            pause();
        }
    } else {
        umask(022);
    }

    // SIGINT and SIGTERM go to the signal thread alone: blocked before the
    // shared start-up or anything else starts a thread, which inherits it.
    sigemptyset(&signalSet);
    sigaddset(&signalSet, SIGINT);
    sigaddset(&signalSet, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signalSet, nullptr);

    psSetThreadMode(1);
    smInitOptFile(argc, argv, nullptr);
    smSysOptFile(1, nullptr);
    // Tracing left by the shared start-up is closed and its object deleted before StartTracing
    // makes the agent's own.
    trClose(1);
    delete_TraceObject();
    StartTracing();
    options.TRACE_BrivaneOptions();

    // None of these outcomes is fatal: without distributed migration the agent goes on and serves
    // requests.
    if (!options.EnableDistributedMigrate) {
        TRACE(TR_SM, "Distributed Migrate is disabled on this node!\n");
    } else if (!AddBrivaneToNodeset(options.PortNumber)) {
        TRACE(TR_COMM,
              "Failed to save portnumber in Nodeset! Contniuing without Cluster support\n");
    } else {
        TRACE(TR_COMM, "Begining DHSM prestart sequence!\n");
        if (!PrestartDHSM())
            TRACE(TR_COMM, "Failed to start distributed HSM!\n");
    }

    Factory.StartAgentThreading();

    struct soap soap;
    if (!SetupSOAP(&soap)) {
        soap_done(&soap);
        exit(1);
    }

    if (!HsmDaemonLock::pInstance)
        HsmDaemonLock::pInstance = new HsmDaemonLock("brivane");
    // Must come after sessdetach, as each fork there changes the process ID.
    if (HsmDaemonLock::pPid == 0)
        HsmDaemonLock::pPid = (int)getpid();

    // A null host binds all interfaces.
    const char *host = options.PlainHttp ? "127.0.0.1" : nullptr;
    SOAP_SOCKET master = soap_bind(&soap, host, options.PortNumber, 100);
    if (!soap_valid_socket(master)) {
        printf("Failed to bind brivane to port %d!\n", options.PortNumber);
        fflush(stdout);
        releasePidLock();
        soap_done(&soap);
        exit(1);
    }
    TRACE(TR_COMM, "Socket connection successful %d\n", (int)master);

    TRACE(TR_COMM, "Initializing DMAPI services...\n");
    int rc = dmiInit(1);
    if (rc != 0) {
        printf("Unable to initialize DMAPI services\n");
        TRACE(TR_COMM, "Error initializing DMAPI! (ret=%d)\n", rc);
        fflush(stdout);
        releasePidLock();
        soap_done(&soap);
        return -1;
    }
    TRACE(TR_COMM, "DMAPI services initialized.\n");

    pthread_attr_init(&threadAttr);
    // One MiB of stack for the signal thread and each worker, which share these attributes; they
    // must stay valid until the accept loop is over.
    psSetThreadStackSize(&threadAttr, 1048576);
    pthread_t signalThread;
    // A shutdown signal sent since the blocking above is still pending and is taken as soon as
    // this thread waits.
    rc = pthread_create(&signalThread, &threadAttr, brivaneWaitSignal, &signalSet);
    if (rc != 0) {
        printf("Unable to start signal waiting thread\n");
        TRACE(TR_COMM, "Error statrting signal waiting thread! (ret=%d)\n", rc);
        fflush(stdout);
        releasePidLock();
        soap_done(&soap);
        return -1;
    }
    printf("brivane: serving on port %d\n", options.PortNumber);
    fflush(stdout);

    int exitCode = 0;
    for (;;) {
        SOAP_SOCKET s = soap_accept(&soap);
        if (!soap_valid_socket(s)) {
            // An invalid socket with no error number is the accept timeout, which drives the
            // Factory's periodic work. The tick runs on this thread, so no connection is accepted
            // meanwhile.
            if (soap.errnum == 0) {
                TRACE(TR_COMM, "Timeout from accept!\n");
                TRACE(TR_COMM, "Agent is ticking factory!\n");
                ++Factory;
                continue;
            }
            if (transientAcceptError(soap.errnum)) {
                TRACE(TR_COMM, "accept failed for a while: errno(%d), reason(%s)\n", soap.errnum,
                      strerror(soap.errnum));
                // Out of descriptors or memory: give the workers a moment.
                if (soap.errnum == EMFILE || soap.errnum == ENFILE || soap.errnum == ENOBUFS ||
                    soap.errnum == ENOMEM)
                    usleep(100 * 1000);
                continue;
            }
            TRACE(TR_COMM, "Failed to accept connection!\n");
            exitCode = 1;
            break;
        }
        TRACE(TR_COMM, "Server accepts socket %d connection from IP %ld.%ld.%ld.%ld\n", (int)s,
              (long)((soap.ip >> 24) & 0xFF), (long)((soap.ip >> 16) & 0xFF),
              (long)((soap.ip >> 8) & 0xFF), (long)(soap.ip & 0xFF));
        // Admitted within the caps of its address and of the agent, or
        // closed at once.
        std::string address = peerAddress(s);
        if (!AdmitConnection(address)) {
            TRACE(TR_COMM, "Connection from %s refused: too many connections\n", address.c_str());
            soap_closesock(&soap);
            continue;
        }
        // The worker needs a context of its own, as this one goes on accepting. If the copy fails,
        // no worker will serve the connection, so its admission is given back here.
        struct soap *copy = soap_copy(&soap);
        if (!copy) {
            TRACE(TR_COMM, "Failed to copy soap datastructure!\n");
            soap_closesock(&soap);
            ReleaseConnection(address);
            exitCode = 1;
            break;
        }
        copy->socket = s;
        // The socket now belongs to the copy alone; left here too, closing the master context
        // could close it under the worker.
        soap.socket = SOAP_INVALID_SOCKET;
        // Holds the address by value, since the local string ends with this turn of the loop.
        Accepted *accepted = new Accepted{copy, address};
        pthread_t worker;
        rc = pthread_create(&worker, &threadAttr, process_request, accepted);
        if (rc == 0) {
            TRACE(TR_COMM, "Created worker thread %d with result %d\n", (int)worker, 0);
        } else {
            TRACE(TR_COMM,
                  "brivane: failed to process HSM communication request in a thread: errno(%d), "
                  "reason(%s)\n",
                  rc, strerror(rc));
            // Without a thread the connection is served here, and accepting waits until it is
            // done. No worker took the record, so it is deleted here.
            ServeConnection(copy, address);
            delete accepted;
        }
    }
    pthread_attr_destroy(&threadAttr);
    releasePidLock();
    soap_done(&soap);
    return exitCode;
}
