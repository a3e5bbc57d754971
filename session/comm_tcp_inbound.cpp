// The TCP/IP method's inbound side: the listener on TCPCLIENTPORT over IPv4
// and IPv6, the accepting of one connection into an object of the caller,
// and the end of the listener.
#include "session/comm_tcp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/dates.h"
#include "foundation/error_text.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/console_keys.h"
#include "platform/sockets.h"
#include "platform/stdio_wrappers.h"
#include "platform/tcp_host_functions.h"
#include "session/comm_options.h"

// Sets up a listening TCP socket, waits on it for one incoming connection and hands that
// connection over in an object the caller made. The init functions bind and listen, moving to
// higher ports under rules that differ between IPv4 and IPv6, and store the port really bound in
// the listener. Both accept entry points share acceptInbound, which relies on the useV4/useV6
// flags and descriptors that init left in the listener. Init must therefore succeed before an
// accept, and ending the listener simply closes it. Failed system calls are reported through
// errno, which is copied before other calls can change it.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_COMM_FAILURE = -50;
constexpr int RC_ACCEPT_EXPIRED = -51;
constexpr int RC_CANCELLED = 101;
// Compared with the configured port, not the one being tried, and it changes how a failed bind is
// handled. With 1501 configured, IPv4 moves up after whatever bind error occurs, while IPv6 gives
// up after the first port.
constexpr int DEFAULT_CLIENT_PORT = 1501;
// A configured port of 0 makes the IPv6 listener start at 1000. The IPv4 listener passes 0 on to
// bind, which lets the system pick a port.
constexpr int V6_PORT_WHEN_ZERO = 1000;

tcpCommInfo_t *infoOf(Comm_p *comm) {
    return reinterpret_cast<tcpCommInfo_t *>(comm->commInfo);
}

// Takes the error number as an argument instead of reading errno, because callers may have made
// other calls since the failure. A missing translation is logged as empty text.
void logErrno(const char *what, int e) {
    OSStringError texts;
    const char *text = texts.psGetErrorTranslation(static_cast<unsigned>(e));
    trLogDiagMsg(trSrcFile, __LINE__, TR_COMM, "%s: errno = %d, %s\n", what, e, text ? text : "");
}

// A listener that cannot be set up: errno e logged under what, the listener
// closed.
int listenerFailed(Comm_p *listener, const char *what, int e) {
    logErrno(what, e);
    TcpClose(listener);
    return RC_COMM_FAILURE;
}

// The listener's own port, read back from the bound socket; the requested
// port when it cannot be read.
uint16_t boundPort(Comm_p *listener, int requested) {
    sockaddr_in a4;
    sockaddr_storage a6;
    socklen_t len = 0;
    std::memset(&a4, 0, sizeof a4);
    std::memset(&a6, 0, sizeof a6);
    if (psTcpGetsockname(listener, &a4, &len, &a6) != 0) {
        TRACE(TR_COMM, "TcpInitInbound: the bound address cannot be read (errno %d); port %d\n",
              errno, requested);
        return static_cast<uint16_t>(requested);
    }
    // Only the structure of the listener's own family is read. The port in it is in network byte
    // order, hence ntohs.
    if (listener->useV6)
        return ntohs(reinterpret_cast<sockaddr_in6 *>(&a6)->sin6_port);
    return ntohs(a4.sin_port);
}

// 1 when the operator asked twice at the console to stop waiting.
bool cancelledAtConsole() {
    unsigned char key = 0;
    // The first key is only polled for, so a wait without console input goes on undisturbed. Any
    // key other than Q or q counts as no request.
    if (!psKeyhit(&key) || (key != 'Q' && key != 'q'))
        return false;
    nlprintf(11350);
    // The second key decides: Q or q confirms, while anything else shows message 11338 and the
    // wait continues.
    key = psGetkey();
    if (key == 'Q' || key == 'q')
        return true;
    nlprintf(11338);
    return false;
}

// Makes one accept attempt and returns the descriptor, or a negative value with errno left for the
// caller to read at once. The lengths are set afresh on each call because accept overwrites them.
// *v6 is written only on success, and the peer's address is not kept.
int acceptOne(Comm_p *listener, Comm_p *conn, bool *v6) {
    sockaddr_in a4;
    sockaddr_in6 a6;
    socklen_t l4 = sizeof a4, l6 = sizeof a6;
    int s = psTcpAccept(listener, conn, &a4, &l4, &a6, &l6);
    if (s >= 0)
        *v6 = listener->useV6 != 0;
    return s;
}

// Prepares the caller's object first, then loops over accept until a connection, a limit, a cancel
// or a permanent error ends the wait. While the accept reports EAGAIN, an inner loop polls the
// socket, the timers and the console. Expiry of waitTime gives -51 and leaves the listener open,
// so the caller can wait again; a console cancel gives 101 and closes it.
int acceptInbound(Comm_p *listener, Comm_p **newEnd, int nonBlocking, uint32_t waitTime) {
    Comm_p *conn = *newEnd;
    tcpPrepareConnection(conn);
    tcpSetValueQuery(conn, listener->useV6 != 0);
    conn->tlsSocket = nullptr;

    const int listenSock = listener->useV6 ? listener->sock6 : listener->sock;
    // Only the exact value 1 asks for non-blocking mode, and the test flag overrides it. With no
    // descriptor the mode change is skipped and the accept itself reports the error.
    if (nonBlocking == 1 && !TEST_DISABLENONBLOCKING.set && listenSock != -1) {
        int rc = psTcpSetNonBlocking(listener);
        if (rc != 0) {
            trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                         "Error setting socket to be nonblocking: rc %ld\n", (long)rc);
            tcpAbortAndClose(listener);
            return rc;
        }
        listener->nonBlocking = 1;
    }

    // The listener's poll interval, as the open sets it.
    Comm_p *l = listener;
    l->pollSec = conn->pollSec;
    l->pollMsec = conn->pollMsec;

    void *overall = dsCreateTimer();
    // A waitTime of 0 means no limit of the caller's own; the overall limit of 3600 seconds still
    // applies.
    void *waitTimer = waitTime ? dsCreateTimer() : nullptr;
    dsStartTimer(overall, TCP_ACCEPT_SECONDS);
    if (waitTimer)
        dsStartTimer(waitTimer, waitTime);
    bool logged = false;
    int result = 0;
    bool v6 = false;
    int s = -1;

    for (;;) {
        if (dsHasTimerPopped(overall)) {
            // Skipped when an accept error was already logged below, so one wait leaves a single
            // message of this kind.
            if (!logged) {
                char line[96];
                std::snprintf(line, sizeof line,
                              "TCP/IP received rc %d trying to accept connection from server.\n",
                              RC_COMM_FAILURE);
                LogMsg(line);
            }
            result = RC_COMM_FAILURE;
            break;
        }
        s = acceptOne(listener, conn, &v6);
        // errno is copied straight after the accept, since the timer and logging calls that follow
        // may change it.
        int e = s < 0 ? errno : 0;
        if (s < 0 && e == EAGAIN) {
            // Holds off the console check for the first second of polling. The timer is not
            // restarted, so once it has popped each further pass looks at the keyboard.
            void *keyTimer = dsCreateTimer();
            dsStartTimer(keyTimer, 1);
            bool firstSecond = true;
            while (s < 0 && !dsHasTimerPopped(overall)) {
                if (waitTimer && dsHasTimerPopped(waitTimer)) {
                    TRACE(TR_COMM, "TcpAcceptInbound: Acceptor timer expired, waitTime  %u\n",
                          waitTime);
                    result = RC_ACCEPT_EXPIRED;
                    break;
                }
                // A ready socket does not guarantee a connection, as the client may have gone
                // again. EAGAIN therefore keeps the polling going, while success or another error
                // leaves the loop and is judged below.
                if (psIsSocketReady(listener, sessReceiving, l->pollSec, l->pollMsec, 0)) {
                    s = acceptOne(listener, conn, &v6);
                    e = s < 0 ? errno : 0;
                    if (s >= 0 || e != EAGAIN)
                        break;
                }
                psSuspendCPU(1);
                if (!firstSecond && dsHasTimerPopped(keyTimer) && cancelledAtConsole()) {
                    TcpClose(listener);
                    result = RC_CANCELLED;
                    break;
                }
                firstSecond = false;
            }
            dsDestroyTimer(keyTimer);
            // Leaves the outer loop for an expired wait or a cancel. If the overall timer ended
            // the polling, result is still 0 and e is EAGAIN, so the outer loop comes round and
            // its first test returns -50.
            if (result != 0)
                break;
        }
        if (s >= 0)
            break;
        // Interrupted or empty attempts are simply repeated, without a message.
        if (e == 0 || e == EINTR || e == EAGAIN)
            continue;
        if (e == EIO) {
            OSStringError texts;
            const char *text = texts.psGetErrorTranslation(EIO);
            char line[256];
            std::snprintf(line, sizeof line,
                          "TCP/IP received a permanent error(errno %d)%s while trying to accept a "
                          "connection from the server.\n",
                          e, text ? text : "");
            LogMsg(line);
            result = RC_CANCELLED;
            break;
        }
        // No listener any more (it was ended or never made): nothing to wait
        // for.
        if (e == ENETDOWN || e == EBADF || e == EINVAL || e == ENOTSOCK) {
            result = RC_COMM_FAILURE;
            break;
        }
        // Other errors, such as ECONNABORTED, concern one attempt and not the listener. They are
        // logged once and the accept is retried until the overall timer pops.
        if (!logged) {
            char line[96];
            std::snprintf(line, sizeof line,
                          "TCP/IP received rc %d trying to accept connection from server.\n", e);
            LogMsg(line);
            logged = true;
        }
    }
    dsDestroyTimer(overall);
    dsDestroyTimer(waitTimer);
    if (result != 0)
        return result;

    // The new object takes the listener's family, and just one of its two descriptors is set. The
    // flag must match, because the other socket calls choose the descriptor by it.
    if (v6) {
        conn->sock6 = s;
        conn->useV6 = 1;
    } else {
        conn->sock = s;
        conn->useV4 = 1;
    }
    conn->isOpen = 1;
    // The buffer size comes from the listener's options, not the new object's. If memory is short,
    // the accepted socket is closed again, so the caller does not get a half-built connection.
    int rc = tcpAllocWriteBuffer(conn, tcpBufferSize(listener));
    if (rc != 0) {
        tcpAbortAndClose(conn);
        return rc;
    }
    return 0;
}

} // namespace

int TcpInitInbound(Comm_p *listener, int applyOptions) {
    tcpPrepareConnection(listener);
    tcpSetValueQuery(listener, false);
    int s = psTcpSocket(listener, AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                     "Error creating TCP/IP acceptor socket, errno = %d\n", errno);
        return RC_COMM_FAILURE;
    }
    // The descriptor and family flag must be in the object before SetSocketReused, which works on
    // the sockets in use. Address reuse has to be set before the bind to have an effect.
    listener->sock = s;
    listener->useV4 = 1;
    listener->useV6 = 0;
    listener->tlsSocket = nullptr;
    listener->sock6 = -1;
    listener->writeBuf = listener->writePtr = nullptr;
    SetSocketReused(listener);

    const int clientPort = infoOf(listener)->clientPort;
    int port = clientPort;
    for (;;) {
        sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = listener->sysHtons(static_cast<uint16_t>(port));
        if (psTcpBind(listener, &addr, sizeof addr, nullptr, 0) == 0)
            break;
        int e = errno;
        // With port 1600 configured and taken (EADDRINUSE), 1601 is tried next, and so on up to
        // 32767. With 1600 configured and another error, such as EACCES, the set-up fails at once.
        if (clientPort == DEFAULT_CLIENT_PORT || e == EADDRINUSE) {
            TRACE(TR_COMM, "TCP/IP Acceptor was unable to bind port %d\n", port);
            if (port < TCP_LAST_LISTEN_PORT) {
                ++port;
                TRACE(TR_COMM, "Trying port number %d\n", port);
                continue;
            }
            pkFprintf(0, stderr, "TCP/IP Acceptor was unable to obtain a port \n");
        } else {
            pkFprintf(0, stderr, "TCP/IP Acceptor was unable to bind port %hd ", (short)port);
            pkFprintf(0, stderr, "to the master socket.\n");
        }
        return listenerFailed(listener, "TcpInitInbound: bind", e);
    }
    // Options go on before listen because accepted sockets inherit settings such as the receive
    // buffer size from the listening socket.
    if (applyOptions)
        SetSocketOptions(listener);
    if (psTcpListen(listener, TCP_LISTEN_BACKLOG) != 0) {
        int e = errno;
        pkPrintf(0, "Error establishing queue length for TCP/IP acceptorsocket.\n");
        return listenerFailed(listener, "TcpInitInbound: listen", e);
    }
    // Reading the port back matters most when 0 was requested, since only the system knows which
    // port it chose.
    listener->port = boundPort(listener, port);
    TRACE(TR_COMM, "TCP Driver Ready for connections on Port %d \n", listener->port);
    return 0;
}

int v6TcpInitInbound(Comm_p *listener, int applyOptions) {
    tcpPrepareConnection(listener);
    tcpSetValueQuery(listener, true);
    listener->tlsSocket = nullptr;
    listener->writeBuf = listener->writePtr = nullptr;
    const int clientPort = infoOf(listener)->clientPort;
    int port = clientPort != 0 ? clientPort : V6_PORT_WHEN_ZERO;
    bool listening = false;
    int lastErrno = 0;
    for (;;) {
        char portText[16];
        std::snprintf(portText, sizeof portText, "%d", port);
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        // The port is part of the resolver request, so each port tried needs a new list and the
        // previous one is freed first. The list of the successful round stays with the listener.
        if (listener->addrList) {
            freeaddrinfo(listener->addrList);
            listener->addrList = nullptr;
        }
        int grc = listener->getAddrInfo(nullptr, portText, &hints, &listener->addrList);
        if (grc != 0) {
            TRACE(TR_COMM, "v6TcpInitInbound: gettaddrinfo failed %s\n", gai_strerror(grc));
            listener->addrList = nullptr;
            return grc;
        }
        traceStructAddrInfo(listener->addrList);

        // True after the scan only if the last IPv6 entry tried failed to bind or listen, which
        // leads to the next port. If the list has no IPv6 entry it stays false with listening also
        // false, so the set-up ends with -50 instead of trying further ports.
        bool lastFailed = false;
        for (addrinfo *entry = listener->addrList; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET6)
                continue;
            int s = psTcpSocket(listener, entry->ai_family, entry->ai_socktype, entry->ai_protocol);
            if (s < 0) {
                TcpClose(listener);
                return RC_COMM_FAILURE;
            }
            listener->sock6 = s;
            listener->useV6 = 1;
            SetSocketReused(listener);
            if (applyOptions)
                SetSocketOptions(listener);
            // Has to come before the bind, because the IPv6-only setting cannot be changed on a
            // bound socket.
            psTcpSetSockOptV6ONLY(listener);
            const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(entry->ai_addr);
            if (psTcpBind(listener, nullptr, 0, a6, entry->ai_addrlen) == 0 &&
                psTcpListen(listener, TCP_LISTEN_BACKLOG) == 0) {
                listening = true;
                lastFailed = false;
                break;
            }
            // Saved before the socket is closed, as the close may overwrite errno and this value
            // is logged if the set-up fails.
            lastErrno = errno;
            lastFailed = true;
            psTcpClosesocket(listener);
            // Clearing the descriptor and flag keeps a later close from touching a descriptor
            // number that may already belong to something else.
            listener->sock6 = -1;
            listener->useV6 = 0;
        }
        if (!lastFailed)
            break;
        if (clientPort == DEFAULT_CLIENT_PORT) {
            pkPrintf(0, "Error establishing queue length for v6 TCP/IP acceptorsocket.\n");
            return listenerFailed(listener, "v6TcpInitInbound", lastErrno);
        }
        // Unlike IPv4, every bind or listen error moves a non-default port up, not only
        // EADDRINUSE.
        if (port >= TCP_LAST_LISTEN_PORT) {
            pkFprintf(0, stderr, "v6 TCP/IP Acceptor was unable to obtain a port \n");
            return listenerFailed(listener, "v6TcpInitInbound", lastErrno);
        }
        ++port;
        TRACE(TR_COMM, "Trying port number %d\n", port);
    }
    if (!listening) {
        TcpClose(listener);
        return RC_COMM_FAILURE;
    }
    listener->port = boundPort(listener, port);
    TRACE(TR_COMM, "v6TcpInitInbound: TCP v6 Driver Ready for connections on Port %d \n",
          listener->port);
    return 0;
}

int TcpAcceptInbound(Comm_p *listener, Comm_p **newEnd, int nonBlocking, uint32_t waitTime, int) {
    // acceptInbound uses *newEnd without checking it, so a missing object is refused here before
    // the listener is touched.
    if (newEnd == nullptr || *newEnd == nullptr)
        return RC_COMM_FAILURE;
    return acceptInbound(listener, newEnd, nonBlocking, waitTime);
}

// The accept is the same for both families: the listener's socket says which.
int v6TcpAcceptInbound(Comm_p *listener, Comm_p **newEnd, int nonBlocking, uint32_t waitTime,
                       int applyOptions) {
    return TcpAcceptInbound(listener, newEnd, nonBlocking, waitTime, applyOptions);
}

// Returns 0 whatever TcpClose reports.
int TcpTerminateInbound(Comm_p *listener) {
    TcpClose(listener);
    return 0;
}
