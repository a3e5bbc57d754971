// Socket functions of the TCP/IP communication methods.
#include "platform/sockets.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "messages/trace.h"
#include "options/global_options.h"
#include "platform/tcp_host_functions.h"

// Gives a connection object its socket calls and runs them on its IPv4 socket, its IPv6 socket or
// both. psLoadSocketFunctions must come first, because most wrappers call the system through the
// sys pointers it stores in the object; the tcp pointers it stores lead back to the wrappers here.
// Calls that carry data or wait use one socket, IPv6 before IPv4, while bind, close and the option
// calls visit each socket in use and merge the two results into one. Errors travel in errno, and
// some functions also keep them in lastError of the connection.
static const char trSrcFile[] = __FILE_NAME__;

namespace {

const char *const kV6 = "IPv6";
const char *const kV4 = "IPv4";

// The socket that single-socket operations (send, receive, connect, listen,
// accept, ioctl and the readiness wait) use.
int activeSocket(const Comm_p *c) {
    // With neither family in use this still yields the IPv4 descriptor, so callers that care must
    // check the use flags or the descriptor themselves.
    return c->useV6 ? c->sock6 : c->sock;
}
const char *activeName(const Comm_p *c) {
    return c->useV6 ? kV6 : kV4;
}

// One outcome of an operation on a single socket.
struct Outcome {
    // The zero defaults make a socket that was not touched look like a success, so it cannot turn
    // a merged result into a failure.
    int rc = 0;
    // The errno value taken straight after the call, before a trace or the call on the other
    // socket can change it.
    int err = 0;
};

// Result of an operation applied to every socket in use: the IPv4 result when
// the IPv4 socket is in use, else the IPv6 one, 0 when neither is in use. A
// failure on the IPv6 socket is not covered up by a success on the IPv4 one.
int combined(const Comm_p *c, const Outcome &v6, const Outcome &v4) {
    const Outcome *pick = nullptr;
    if (c->useV4)
        pick = &v4;
    // IPv6 wins when it is alone or when it alone failed. With v6.rc -1 and v4.rc 0 the result is
    // -1; with both at -1 the IPv4 result and its errno are returned.
    if (c->useV6 && (!pick || (v6.rc < 0 && v4.rc >= 0)))
        pick = &v6;
    if (!pick)
        return 0;
    // Puts back the errno that belongs to the chosen result, since the other socket's call or a
    // trace may have run in between. On success this is normally the 0 set before the call.
    errno = pick->err;
    return pick->rc;
}

// The option value as a number for the trace, read without going past the
// value's length.
int optionValueForTrace(const void *value, socklen_t length) {
    int v = 0;
    // Copies at most sizeof(int) bytes: a one-byte option fills one byte of the zeroed v, and a
    // longer structure shows just its first bytes. A null value is traced as 0.
    if (value)
        memcpy(&v, value, length < sizeof v ? length : sizeof v);
    return v;
}

// One block for the whole process: each global data object passed to psTcpInit gets a pointer to
// this same storage, so a change through one is seen through the others.
tcpPrivateData_t privateData;
std::once_flag privateDataOnce;

} // namespace

// Fills in function pointers and the loaded flag but opens nothing and leaves the descriptors and
// use flags alone. It can be repeated, as it stores the same pointers each time.
int psLoadSocketFunctions(Comm_p *c) {
    c->socketFunctionsLoaded = 1;

    c->sysAccept = ::accept;
    c->sysBind = ::bind;
    c->sysClose = ::close;
    c->sysConnect = ::connect;
    // htons may be a macro, so the table takes the address of the real function pshtons instead.
    c->sysHtons = pshtons;
    c->sysListen = ::listen;
    c->sysRecv = ::recv;
    c->sysSend = ::send;
    c->sysSetsockopt = ::setsockopt;
    c->sysGetsockopt = ::getsockopt;
    c->sysSocket = ::socket;
    c->sysGetpeername = ::getpeername;
    c->sysGetsockname = ::getsockname;
    c->sysIoctl = ::ioctl;
    c->sysSelect = ::select;

    // These entries take the connection itself and choose the socket, unlike the sys entries
    // above, which take a plain descriptor.
    c->tcpAccept = psTcpAccept;
    c->tcpBind = psTcpBind;
    c->tcpClosesocket = psTcpClosesocket;
    c->tcpConnect = psTcpConnect;
    c->tcpListen = psTcpListen;
    c->tcpGethostbyname = psTcpGethostbyname;
    c->tcpGetpeername = psTcpGetpeername;
    c->tcpGetsockname = psTcpGetsockname;
    c->tcpIoctl = psTcpIoctl;
    c->tcpRecv = psTcpRecv;
    c->tcpSelect = psTcpSelect;
    c->tcpSend = psTcpSend;
    c->tcpSetsockopt = psTcpSetsockopt;
    c->tcpGetsockopt = psTcpGetsockopt;
    c->tcpSocket = psTcpSocket;

    c->inetPton = ::inet_pton;
    c->inetNtop = ::inet_ntop;
    c->getAddrInfo = ::getaddrinfo;
    c->getNameInfo = ::getnameinfo;
    c->tcpSetV6Only = psTcpSetSockOptV6ONLY;
    c->inetAddr = ::inet_addr;
    c->inetNtoa = ::inet_ntoa;
    c->getHostByName = ::gethostbyname;
    return 0;
}

int psTcpInit(tcpGlobalData_t *global, int commMethod) {
    TRACE(TR_ENTER, "enter function: psTcpInit: commMethod = %d\n", commMethod);
    std::call_once(privateDataOnce, [] { memset(&privateData, 0, sizeof privateData); });
    // The session layer clears its global data before every call, so the
    // address is handed back each time; only the zeroing is once per process.
    if (global)
        global->privateData = &privateData;
    TRACE(TR_COMM, "psTcpInit: function pointers loaded!\n");
    return 0;
}

// Clears one word of the shared block and keeps the pointer to it, so the block stays reachable. A
// null global, or one without the pointer, is accepted and nothing happens.
int psTcpEnd(tcpGlobalData_t *global) {
    if (global && global->privateData)
        global->privateData->word[1] = 0;
    return 0;
}

// Returns the new descriptor and does not store it anywhere; the caller owns it. Just the address
// pair of the family in use is filled, so the caller must read addr6 for IPv6 and addr otherwise.
int psTcpAccept(Comm_p *c, Comm_p * /*newConnection*/, sockaddr_in *addr, socklen_t *addrLen,
                sockaddr_in6 *addr6, socklen_t *addr6Len) {
    errno = 0;
    if (c->useV6)
        return c->sysAccept(c->sock6, reinterpret_cast<sockaddr *>(addr6), addr6Len);
    return c->sysAccept(c->sock, reinterpret_cast<sockaddr *>(addr), addrLen);
}

// Both binds are tried even when the IPv6 one fails, so a failure result can leave one of the two
// sockets bound.
int psTcpBind(Comm_p *c, const sockaddr_in *addr, socklen_t addrLen, const sockaddr_in6 *addr6,
              socklen_t addr6Len) {
    Outcome v6, v4;
    if (c->useV6) {
        errno = 0;
        v6.rc = c->sysBind(c->sock6, reinterpret_cast<const sockaddr *>(addr6), addr6Len);
        v6.err = errno;
    }
    if (c->useV4) {
        errno = 0;
        v4.rc = c->sysBind(c->sock, reinterpret_cast<const sockaddr *>(addr), addrLen);
        v4.err = errno;
    }
    return combined(c, v6, v4);
}

int psTcpConnect(Comm_p *c, const sockaddr_in *addr, socklen_t addrLen, const sockaddr_in6 *addr6,
                 socklen_t addr6Len) {
    errno = 0;
    int rc;
    if (c->useV6)
        rc = c->sysConnect(c->sock6, reinterpret_cast<const sockaddr *>(addr6), addr6Len);
    else
        rc = c->sysConnect(c->sock, reinterpret_cast<const sockaddr *>(addr), addrLen);
    // Saved before the trace, which may change errno. On a non-blocking socket a connection still
    // in progress also arrives here, as rc -1 with EINPROGRESS.
    c->lastError = errno;
    TRACE(TR_COMM, "psTcpConnect(): Attempt socket %d (%s) connection -> rc=%d, errno=%d\n",
          activeSocket(c), activeName(c), rc, c->lastError);
    return rc;
}

int psTcpListen(Comm_p *c, int backlog) {
    errno = 0;
    int rc = c->sysListen(activeSocket(c), backlog);
    TRACE(TR_COMM, "psTcpListen(): Listening on socket %d (%s) -> rc=%d, errno=%d\n",
          activeSocket(c), activeName(c), rc, errno);
    return rc;
}

ssize_t psTcpSend(Comm_p *c, const void *data, size_t length, int flags) {
    errno = 0;
    ssize_t rc = c->sysSend(activeSocket(c), data, length, flags);
    TRACE(TR_COMM, "psTcpSend(): Sending to socket %d (%s) -> rc=%d, errno=%d\n", activeSocket(c),
          activeName(c), (int)rc, errno);
    return rc;
}

// sendmsg may take fewer bytes than the pieces hold, so the caller must compare the result with
// the total and go on from there, possibly in the middle of a piece.
ssize_t psTcpSendv(Comm_p *c, const struct iovec *pieces, int count, int flags) {
    errno = 0;
    struct msghdr m {};
    // msg_iov is not declared const, although sendmsg only reads the pieces.
    m.msg_iov = const_cast<struct iovec *>(pieces);
    m.msg_iovlen = static_cast<size_t>(count);
    ssize_t rc = ::sendmsg(activeSocket(c), &m, flags);
    TRACE(TR_COMM, "psTcpSendv(): Sending %d pieces to socket %d (%s) -> rc=%d, errno=%d\n", count,
          activeSocket(c), activeName(c), (int)rc, errno);
    return rc;
}

// A result of 0 for a non-zero length means that the peer of a stream socket has closed its
// sending side; it is not an error and errno stays 0.
ssize_t psTcpRecv(Comm_p *c, void *buffer, size_t length, int flags) {
    errno = 0;
    ssize_t rc = c->sysRecv(activeSocket(c), buffer, length, flags);
    TRACE(TR_COMM, "psTcpRecv(): Receiving from socket %d (%s) -> rc=%d, errno=%d\n",
          activeSocket(c), activeName(c), (int)rc, errno);
    return rc;
}

int psTcpIoctl(Comm_p *c, unsigned long request, void *argument, int /*size*/) {
    errno = 0;
    int rc = c->sysIoctl(activeSocket(c), request, argument);
    TRACE(TR_COMMDETAIL, "psTcpIoctl(): ioctl for socket %d (%s) -> rc=%d, errno=%d\n",
          activeSocket(c), activeName(c), rc, errno);
    return rc;
}

// The length is set here from the family in use, so the caller's value on entry does not matter.
// On return it holds the size of the name, written to addr6 for IPv6 and to addr otherwise.
int psTcpGetsockname(Comm_p *c, sockaddr_in *addr, socklen_t *length, sockaddr_storage *addr6) {
    errno = 0;
    int rc;
    if (c->useV6) {
        *length = sizeof(sockaddr_storage);
        rc = c->sysGetsockname(c->sock6, reinterpret_cast<sockaddr *>(addr6), length);
    } else {
        *length = sizeof(sockaddr_in);
        rc = c->sysGetsockname(c->sock, reinterpret_cast<sockaddr *>(addr), length);
    }
    TRACE(TR_COMMDETAIL,
          "psTcpGetsockname(): Attempt to get the name of the socket %d (%s) -> rc=%d, "
          "errno=%d\n",
          activeSocket(c), activeName(c), rc, errno);
    return rc;
}

int psTcpGetpeername(Comm_p *c, sockaddr_in *addr, socklen_t *length, sockaddr_storage *addr6) {
    errno = 0;
    int rc;
    if (c->useV6) {
        // Here the length goes through as the caller set it, so it must hold the room at addr6 on
        // entry; the IPv4 branch sets it itself.
        rc = c->sysGetpeername(c->sock6, reinterpret_cast<sockaddr *>(addr6), length);
    } else {
        *length = sizeof(sockaddr_in);
        rc = c->sysGetpeername(c->sock, reinterpret_cast<sockaddr *>(addr), length);
    }
    TRACE(TR_COMMDETAIL,
          "psTcpGetpeername(): Attempt to get the name of peer connected to the socket %d (%s) "
          "-> rc=%d, errno=%d\n",
          activeSocket(c), activeName(c), rc, errno);
    return rc;
}

int psTcpSetsockopt(Comm_p *c, int level, int name, const void *value, socklen_t length) {
    Outcome results[2]; // IPv6, IPv4
    // The order must match results: index 0 is IPv6 and index 1 is IPv4, as the call of combined
    // below expects.
    const struct {
        int use;
        int sock;
        const char *family;
    } sockets[2] = {{c->useV6, c->sock6, kV6}, {c->useV4, c->sock, kV4}};
    for (int i = 0; i < 2; ++i) {
        if (!sockets[i].use)
            continue;
        TRACE(TR_COMMDETAIL,
              "psTcpSetsockopt(): Setting option on socket %d (%s): optlevel=%d, optname=%d, "
              "optval=%d \n",
              sockets[i].sock, sockets[i].family, level, name, optionValueForTrace(value, length));
        errno = 0;
        results[i].rc = c->sysSetsockopt(sockets[i].sock, level, name, value, length);
        results[i].err = errno;
        // A failure is traced and the loop goes on, so the other socket still gets the option. If
        // IPv6 refuses an IPv4-level option and IPv4 accepts it, the caller sees -1 although the
        // IPv4 socket has changed.
        if (results[i].rc != 0) {
            TRACE(TR_COMM, "psTcpSetsockopt(): setsockopt on socket %d (%s) -> rc=%d, errno=%d\n",
                  sockets[i].sock, sockets[i].family, results[i].rc, results[i].err);
            TRACE(TR_COMM, "psTcpSetsockopt(): Socket option %d not set on socket %d \n", name,
                  sockets[i].sock);
        }
    }
    return combined(c, results[0], results[1]);
}

// Both calls write to the same value and length. With both sockets in use the IPv4 call runs last,
// so after two successes the caller holds the IPv4 setting.
int psTcpGetsockopt(Comm_p *c, int level, int name, void *value, socklen_t *length) {
    Outcome v6, v4;
    if (c->useV6) {
        errno = 0;
        v6.rc = c->sysGetsockopt(c->sock6, level, name, value, length);
        v6.err = errno;
        TRACE(TR_COMM, "psTcpGetsockopt(): Get options on socket %d (IPv6) -> rc=%d, errno=%d\n",
              c->sock6, v6.rc, v6.err);
    }
    if (c->useV4) {
        errno = 0;
        v4.rc = c->sysGetsockopt(c->sock, level, name, value, length);
        v4.err = errno;
        TRACE(TR_COMM, "psTcpGetsockopt(): Get options on socket %d (IPv4) -> rc=%d, errno=%d\n",
              c->sock, v4.rc, v4.err);
    }
    return combined(c, v6, v4);
}

// The descriptor fields and use flags keep their values after the close. The caller must not close
// or use them again, since the system may already have given the numbers to other files.
int psTcpClosesocket(Comm_p *c) {
    Outcome v6, v4;
    if (c->useV6) {
        errno = 0;
        v6.rc = c->sysClose(c->sock6);
        v6.err = errno;
        TRACE(TR_COMM, "psTcpClosesocket(): Socket %d (IPv6) closed with rc=%d, errno=%d\n",
              c->sock6, v6.rc, v6.err);
    }
    if (c->useV4) {
        errno = 0;
        v4.rc = c->sysClose(c->sock);
        v4.err = errno;
        TRACE(TR_COMM, "psTcpClosesocket(): Socket %d (IPv4) closed with rc=%d, errno=%d\n",
              c->sock, v4.rc, v4.err);
    }
    return combined(c, v6, v4);
}

// Ends traffic in both directions but keeps the descriptors, so psTcpClosesocket is still needed
// to release them. The results are ignored; a socket that was not connected simply fails here.
void psTcpShutDown(Comm_p *c) {
    if (c->useV6)
        shutdown(c->sock6, SHUT_RDWR);
    if (c->useV4)
        shutdown(c->sock, SHUT_RDWR);
    c->shutDown = 1;
}

int psTcpSelect(Comm_p *c, int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
                timeval *timeout) {
    // The sets hold FD_SETSIZE descriptors; a larger count would make the
    // kernel read and write past them.
    if (count < 0 || count > FD_SETSIZE) {
        // count is the highest descriptor plus one, so count equal to FD_SETSIZE is still valid:
        // with a size of 1024, descriptor 1023 gives 1024.
        errno = EINVAL;
        return -1;
    }
    errno = 0;
    return c->sysSelect(count, readSet, writeSet, errorSet, timeout);
}

// The connection supplies just the function pointer; the new descriptor is returned and not stored
// in it.
int psTcpSocket(Comm_p *c, int domain, int type, int protocol) {
    errno = 0;
    return c->sysSocket(domain, type, protocol);
}

int psTcpGetLastError(Comm_p *c) {
    return c->lastError;
}

// Refreshes lastError from errno, so it must run directly after the failed call. psTcpGetLastError
// reads the stored value without touching it.
int psGetTcpErrno(Comm_p *c) {
    c->lastError = errno;
    return c->lastError;
}

uint16_t pshtons(uint16_t value) {
    return htons(value);
}

// The minimum is tested first and so wins over a smaller maximum: with minimum 20 and maximum 15,
// a request of 10 gives 20, while a request of 30 gives 15.
void psGetAllowedTcpWindowSize(int requested, int minimum, int maximum, int *out) {
    if (requested < minimum)
        *out = minimum;
    else
        *out = requested < maximum ? requested : maximum;
}

int psUseNonBlockingSockets(int force) {
    if (force)
        return 1;
    cliType_t type = ctCLBackup;
    // Without an option object, or when its type cannot be read, the answer is blocking sockets.
    if (!optionsP || optionsP->optGetClientType(&type) != 0)
        return 0;
    return type == ctGUIBackup || type == ctODBCDriver ? 1 : 0;
}

int psTcpSetNonBlocking(Comm_p *c) {
    int rc = 0;
    if (c->useV6 || c->useV4) {
        int on = 1;
        errno = 0;
        // With both families in use just the IPv6 socket is switched, the one that send and
        // receive work on.
        rc = c->sysIoctl(activeSocket(c), FIONBIO, &on);
    }
    if (rc == 0) {
        TRACE(TR_COMM, "psTcpSetNonBlocking: successfully set socket %d (%s) to be non-blocking.\n",
              activeSocket(c), activeName(c));
    } else {
        // strerror and the trace may change errno, so it is kept here and restored for the caller.
        int e = errno;
        TRACE(TR_COMM,
              "psTcpSetNonBlocking: failed to set socket %d (%s) to be non-blocking. Errno = %d "
              "(%s)\n",
              activeSocket(c), activeName(c), e, strerror(e));
        errno = e;
    }
    return rc;
}

int psTcpGetIpString(Comm_p *c, char *buffer) {
    if (!c || !buffer || !c->getValue)
        return -1;
    // The buffer is input as well as output: its first byte picks the query, so the caller must
    // set it to a host name or an empty string beforehand.
    uint8_t kind = buffer[0] != '\0' ? 4 : 5;
    return c->getValue(c, kind, buffer) != 0 ? 0 : -1;
}

int psTcpGetnameforIP(const char * /*address*/, char * /*name*/) {
    return -1;
}

// Polls the one active socket and repeats the poll after an interruption. Time-out and failure
// both return 0, and errno is not set for a time-out, so the result alone does not tell them
// apart.
int psIsSocketReady(Comm_p *c, sessFeedbackState_t direction, unsigned seconds,
                    unsigned milliseconds, int waitForever) {
    const bool pollTimeoutFlag = TEST_POLLTIMEOUT.set != 0;
    // poll takes a negative timeout as no limit, which is why a negative test value is raised to 0
    // further down.
    long long limit = -1; // no limit
    if (waitForever) {
        if (pollTimeoutFlag) {
            limit = (long long)TEST_POLLTIMEOUT.number * 1000;
            if (limit < 0)
                limit = 0;
            TRACE(TR_COMM,
                  "psIsSocketReady(): bWaitForever is true, and testflag POLLTIMEOUT is set; "
                  "Overriding timeout value to %u milliseconds",
                  (unsigned)(limit > INT_MAX ? INT_MAX : limit));
        }
    } else {
        // Just the part of milliseconds below one second counts: 2 seconds and 250 give 2250, and
        // 2 seconds and 1500 give 2500. The long long product keeps large second counts from
        // overflowing.
        limit = (long long)seconds * 1000 + milliseconds % 1000;
    }
    // poll takes an int, so longer waits are cut to INT_MAX milliseconds, about 24.8 days; 3000000
    // seconds would otherwise not fit. The value -1 passes unchanged.
    const int timeout = limit > INT_MAX ? INT_MAX : (int)limit;

    const bool sending = direction == sessSending;
    const char *what = sending ? "SENDING" : "RECEIVING";
    const char *forever = waitForever ? "true" : "false";
    if (c->useV6)
        TRACE(TR_COMMDETAIL,
              "psIsSocketReady(): for %s on V6 socket %d. bWaitForever(%s), sec(%u), usec(%u)\n",
              what, c->sock6, forever, seconds, milliseconds);
    if (c->useV4)
        TRACE(TR_COMMDETAIL,
              "psIsSocketReady(): for %s on v4 socket %d. bWaitForever(%s), sec(%u), usec(%u)\n",
              what, c->sock, forever, seconds, milliseconds);

    // Checked after the traces above, so an undefined direction is traced there as RECEIVING
    // before it is refused.
    if (direction != sessSending && direction != sessReceiving) {
        TRACE(TR_COMM, "psIsSocketReady(): undefined opType passed!\n");
        errno = EINVAL;
        return 0;
    }

    for (;;) {
        // The socket that send and receive use.
        const int fd = activeSocket(c);
        const char *family = activeName(c);
        // poll skips negative descriptors, so without this check a wait with no limit on -1 would
        // never end.
        if (fd == -1) {
            TRACE(TR_COMM, "psIsSocketReady(): undefined socket (%s)!\n", family);
            errno = EBADF;
            return 0;
        }

        pollfd p;
        p.fd = fd;
        p.events = sending ? POLLOUT : POLLIN;
        p.revents = 0;
        int n = poll(&p, 1, timeout);

        if (n < 0) {
            int e = errno;
            c->lastError = e;
            TRACE(TR_COMM, "psIsSocketReady(): has detected error %d on socket %d (%s)\n", e, fd,
                  family);
            if (e == EINTR || e == EAGAIN) {
                TRACE(TR_COMM, "psIsSocketReady(): %s has been detected. Continue listening...\n",
                      e == EINTR ? "EINTR" : "EAGAIN");
                // The next poll gets the full timeout again, not the rest of it, so repeated
                // signals can make the wait longer than asked for.
                continue;
            }
            errno = e;
            return 0;
        }

        if (n > 0) {
            TRACE(TR_COMMDETAIL, "psIsSocketReady(): isHUP(%d), isERR(%d), isNVAL(%d)\n",
                  (p.revents & POLLHUP) != 0, (p.revents & POLLERR) != 0,
                  (p.revents & POLLNVAL) != 0);
            // poll reports hang-up and errors without being asked. A hang-up together with POLLIN
            // still counts as ready, because remaining data or the end of the stream can be read;
            // a hang-up or error alone ends in the 0 below.
            if (p.revents & (POLLIN | POLLOUT)) {
                TRACE(TR_COMMDETAIL, "psIsSocketReady(): okay! Socket %d (%s) is ready for %s\n",
                      fd, family, what);
                return 1;
            }
            TRACE(TR_COMM, "psIsSocketReady(): failed! Socket %d (%s) is not ready for %s\n", fd,
                  family, what);
            return 0;
        }

        TRACE(TR_COMMDETAIL, "psIsSocketReady(): is timed out!\n");
        // With the test flag set the wait ends here even when waitForever was asked for, as the
        // limit then came from the flag.
        if (pollTimeoutFlag) {
            if (waitForever)
                TRACE(TR_COMM, "psIsSocketReady(): Poll timed out; testflag POLLTIMEOUT is set so "
                               "returning instead of continuing to wait.");
            return 0;
        }
        if (!waitForever)
            return 0;
        TRACE(TR_COMMDETAIL, "psIsSocketReady(): continue listening...\n");
    }
}
