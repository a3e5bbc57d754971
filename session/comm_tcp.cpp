// The TCP/IP method: process-wide set-up, the outbound opens over IPv4 and
// IPv6, socket options, buffered writes, flush, reads, close and abort.
#include "session/comm_tcp.h"

#include "foundation/memory_pools.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/tcp.h>

#include "foundation/dates.h"
#include "foundation/error_text.h"
#include "foundation/guarded_memory.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "messages/trace_output.h"
#include "platform/console_keys.h"
#include "platform/sockets.h"
#include "platform/tcp_host_functions.h"
#include "platform/threads.h"
#include "session/comm_options.h"
#include "session/tls_socket.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

constexpr int RC_COMM_FAILURE = -50;
constexpr int RC_HOST_UNKNOWN = -53;
constexpr int RC_ABORTED = -58;
constexpr int RC_NOT_OPEN = -71;
constexpr int RC_NO_MEMORY = 102;
constexpr uint32_t DEFAULT_BUFFSIZE = 32768;
constexpr unsigned DATA_TRACE_EDGE = 96;

tcpGlobalData_t tcpGlobal;

tcpCommInfo_t *infoOf(Comm_p *comm) {
    return reinterpret_cast<tcpCommInfo_t *>(comm->commInfo);
}

int aborting(const Comm_p *comm) {
    return __atomic_load_n(&comm->abortFlag, __ATOMIC_SEQ_CST);
}

int activeSocket(const Comm_p *comm) {
    return comm->useV6 ? comm->sock6 : comm->sock;
}

bool haveSocket(const Comm_p *comm) {
    return (comm->useV4 || comm->useV6) && activeSocket(comm) != -1;
}

SSLsock *tlsOf(Comm_p *comm) {
    return comm->tlsFlag ? static_cast<SSLsock *>(comm->tlsSocket) : nullptr;
}

// A communication failure: the object remembers it, so that the session can
// close without talking to the server again.
int failed(Comm_p *comm, int rc) {
    comm->connFailed = 1;
    return rc;
}

// The abort of another thread, seen by a send or receive of where.
int userAbort(Comm_p *comm, const char *where) {
    TRACE(TR_COMM, "%s: user abort!\n", where);
    return failed(comm, RC_ABORTED);
}

// The data of a send or receive under the detail class: all of it, or its
// first and last bytes when it is long.
void traceData(const char *what, const uint8_t *data, uint32_t length) {
    if (!TR_COMMDETAIL || length == 0)
        return;
    TRACE(TR_COMMDETAIL, "%s: %u bytes\n", what, length);
    if (length > 2 * DATA_TRACE_EDGE) {
        trPrintFormattedDump(const_cast<uint8_t *>(data), DATA_TRACE_EDGE, 16);
        trPrintFormattedDump(const_cast<uint8_t *>(data) + length - DATA_TRACE_EDGE,
                             DATA_TRACE_EDGE, 16);
    } else {
        trPrintFormattedDump(const_cast<uint8_t *>(data), length, 16);
    }
}

const char *errnoText(OSStringError &texts, int e) {
    const char *t = texts.psGetErrorTranslation(static_cast<unsigned>(e));
    return t ? t : "";
}

// The poll interval: 500 ms, or the test flag POLLDELAYTIME in milliseconds.
void setPollInterval(Comm_p *comm) {
    comm->pollSec = 0;
    comm->pollMsec = 500;
    if (TEST_POLLDELAYTIME.set) {
        uint32_t ms = TEST_POLLDELAYTIME.number > 0 ? TEST_POLLDELAYTIME.number : 0;
        comm->pollSec = ms / 1000;
        comm->pollMsec = ms % 1000;
    }
}

// Non-blocking sockets for the program kinds that want them, unless the
// test flag forbids it.  Never under TLS: the layer works on a blocking
// socket.
bool wantNonBlocking(const Comm_p *comm) {
    return psUseNonBlockingSockets(0) == 1 && !comm->tlsFlag && !TEST_DISABLENONBLOCKING.set;
}

// The TLS layer over the connected socket; 0 or the layer's code, with the
// layer gone again on failure (the socket stays until the caller closes).
int startTls(Comm_p *comm) {
    if (!comm->tlsFlag) {
        comm->tlsSocket = nullptr;
        return 0;
    }
    TRACE(TR_COMM, "TcpOpen(): Looks like an SSL session. Initializing SSL socket...\n");
    SSLsock *layer = SSLsock::newSock(activeSocket(comm), infoOf(comm)->serverAddress);
    if (layer == nullptr)
        return failed(comm, RC_NO_MEMORY);
    int rc = layer->getRC();
    if (rc != 0) {
        SSLsock::delSock(layer);
        comm->tlsSocket = nullptr;
        return failed(comm, rc);
    }
    comm->tlsSocket = layer;
    return 0;
}

// Closes only the socket of the current resolver entry (the IPv6 open walks
// its list one socket at a time).
void closeEntrySocket(Comm_p *comm) {
    if (comm->useV4 || comm->useV6)
        psTcpClosesocket(comm);
    comm->useV4 = comm->useV6 = 0;
    comm->sock = comm->sock6 = -1;
}

void logConnectFailure(Comm_p *comm, int e) {
    OSStringError texts;
    char *text = nullptr;
    nlLogMessage(&text, 5216, infoOf(comm)->serverAddress, infoOf(comm)->serverPort,
                 errnoText(texts, e), e);
    if (text)
        vudFree(text, trSrcFile, __LINE__);
}

// One send of what is left of the pieces: through the socket's own send
// when one piece is left, else all of them in one sendmsg.
ssize_t sendOnce(Comm_p *comm, const struct iovec *pieces, int count) {
    if (count == 1)
        return psTcpSend(comm, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL);
    return psTcpSendv(comm, pieces, count, MSG_NOSIGNAL);
}

// Sends the bytes of count pieces (at most 2), in order, on the socket.
int sendPiecesOnSocket(Comm_p *comm, struct iovec *pieces, int count) {
    size_t left = 0;
    for (int i = 0; i < count; ++i)
        left += pieces[i].iov_len;
    while (left > 0) {
        // Pieces sent whole are left behind.
        while (count > 0 && pieces[0].iov_len == 0) {
            ++pieces;
            --count;
        }
        if (aborting(comm))
            return userAbort(comm, "TcpFlush");
        // No SIGPIPE for a peer that has gone: the error comes back here.
        ssize_t sent = sendOnce(comm, pieces, count);
        int e = errno;
        if (sent < 0 && (e == EAGAIN || e == EINPROGRESS)) {
            for (;;) {
                if (aborting(comm))
                    return userAbort(comm, "TcpFlush");
                if (!haveSocket(comm)) {
                    e = EBADF;
                    break;
                }
                if (!psIsSocketReady(comm, sessSending, comm->pollSec, comm->pollMsec, 1)) {
                    e = errno;
                    break;
                }
                sent = sendOnce(comm, pieces, count);
                e = errno;
                if (sent >= 0 || (e != EINTR && e != EAGAIN && e != EINPROGRESS))
                    break;
            }
        } else if (sent < 0 && e == EINTR) {
            continue;
        }
        if (sent > 0) {
            if (static_cast<size_t>(sent) < left)
                TRACE(TR_COMMDETAIL, "TcpFlush: partial send of %d bytes of %u requested\n",
                      (int)sent, (unsigned)left);
            left -= static_cast<size_t>(sent);
            for (size_t n = static_cast<size_t>(sent); n > 0; ++pieces, --count) {
                size_t used = n < pieces[0].iov_len ? n : pieces[0].iov_len;
                pieces[0].iov_base = static_cast<uint8_t *>(pieces[0].iov_base) + used;
                pieces[0].iov_len -= used;
                n -= used;
                if (pieces[0].iov_len != 0)
                    break;
            }
            continue;
        }
        // An abort from another thread shuts the socket down, which ends a
        // send blocked in the kernel with an error: report the abort.
        if (aborting(comm))
            return userAbort(comm, "TcpFlush");
        if (sent == 0)
            TRACE(TR_COMM, "TcpFlush: send() returned 0 (zero)!\n");
        OSStringError texts;
        trNlsPrintf(trSrcFile, __LINE__, 1006, activeSocket(comm), e, errnoText(texts, e));
        return failed(comm, RC_COMM_FAILURE);
    }
    return 0;
}

// What a flush of length bytes from data traces once they are sent.
void traceSent(Comm_p *comm, const uint8_t *data, uint32_t length) {
    trNlsPrintf(trSrcFile, __LINE__, 20603, length, activeSocket(comm));
    traceData("TcpFlush", data, length);
}

// Sends length bytes from data on the connection (TLS layer or socket).
int sendAll(Comm_p *comm, const uint8_t *data, uint32_t length) {
    if (SSLsock *layer = tlsOf(comm)) {
        uint32_t done = 0;
        while (done < length) {
            int count = 0;
            int rc = layer->send(reinterpret_cast<const char *>(data) + done,
                                 static_cast<int>(length - done), &count);
            if (rc != 0)
                return failed(comm, rc);
            if (count <= 0) // the layer took nothing and reported no error
                return failed(comm, RC_COMM_FAILURE);
            if (static_cast<uint32_t>(count) < length - done)
                TRACE(TR_COMM, "TcpFlush(SSL): Partial send of %u bytes of %u requested\n",
                      (unsigned)count, length - done);
            done += count;
        }
        return 0;
    }
    struct iovec piece = {const_cast<uint8_t *>(data), length};
    int rc = sendPiecesOnSocket(comm, &piece, 1);
    if (rc == 0)
        traceSent(comm, data, length);
    return rc;
}

// The bytes buffered, then length bytes from data, on the socket (not under
// TLS) in one send where the kernel takes them: the same bytes as a flush of
// each, one system call instead of two.
int sendBufferedAndThese(Comm_p *comm, const uint8_t *data, uint32_t length) {
    const uint32_t held = static_cast<uint32_t>(comm->writePtr - comm->writeBuf);
    struct iovec pieces[2] = {{comm->writeBuf, held}, {const_cast<uint8_t *>(data), length}};
    int rc = sendPiecesOnSocket(comm, pieces, 2);
    if (rc != 0)
        return rc;
    traceSent(comm, comm->writeBuf, held);
    comm->writePtr = comm->writeBuf;
    traceSent(comm, data, length);
    return 0;
}

// IPv4 address of the server: a dotted address as it is, a name through the
// resolver, repeated each second while the resolver is not yet ready.
bool resolveServer(Comm_p *comm, in_addr *address) {
    const char *name = infoOf(comm)->serverAddress;
    if (comm->inetPton(AF_INET, name, address) == 1)
        return true;
    void *timer = dsCreateTimer();
    dsStartTimer(timer, TCP_RESOLVE_SECONDS);
    bool ok = false;
    for (;;) {
        errno = 0;
        if (psTcpGethostbyname(comm, name, address) == 0) {
            ok = true;
            break;
        }
        if (errno != ENOENT || timer == nullptr || dsHasTimerPopped(timer))
            break;
        psSuspendCPU(1);
    }
    dsDestroyTimer(timer);
    return ok;
}

// The start of both opens: the verb-buffer pool when the object asks for
// extra buffers.
int openPool(Comm_p *comm) {
    if (comm->extraBuffers != 0)
        return allocateBufferPool(comm, 8);
    return 0;
}

// The end of both opens: the TLS layer, then the object is open.
int openDone(Comm_p *comm) {
    int rc = startTls(comm);
    if (rc != 0)
        return rc;
    comm->isOpen = 1;
    return 0;
}

// A connect of round (1 to TCP_CONNECT_ATTEMPTS) failed with errno e: true
// when a refused or busy connect gets another round, false when the open
// fails (the failure is logged).  The connection is torn down either way.
bool connectAgain(Comm_p *comm, int e, int round) {
    if ((e == ECONNREFUSED || e == EAGAIN) && round < TCP_CONNECT_ATTEMPTS) {
        TRACE(TR_COMM, "TcpOpen(): connect(): errno = %d. Re-trying connect %d\n", e, round);
        tcpAbortAndClose(comm);
        return true;
    }
    if (round >= TCP_CONNECT_ATTEMPTS)
        TRACE(TR_COMM, "TcpOpen(): connect(): errno = %d after %d attempts\n", e, round);
    logConnectFailure(comm, e);
    tcpAbortAndClose(comm);
    return false;
}

} // namespace

const commEntryTable_t tcpMethodTable = {
    nullptr,
    TcpInit,
    TcpOpen,
    TcpRead,
    TcpReadAvailable,
    nullptr,
    comGetBuff,
    comRetBuff,
    TcpWrite,
    nullptr,
    TcpFlush,
    TcpClose,
    TcpAbort,
    TcpEnd,
    TcpInitInbound,
    TcpAcceptInbound,
    TcpTerminateInbound,
    TcpGetValue,
    TcpLoadCommObjOptions,
    TcpSetCommObjOption,
    TcpGetCommObjOption,
    TcpGetLastError,
};

const commEntryTable_t v6TcpMethodTable = {
    nullptr,
    TcpInit,
    v6TcpOpen,
    TcpRead,
    TcpReadAvailable,
    nullptr,
    comGetBuff,
    comRetBuff,
    TcpWrite,
    nullptr,
    TcpFlush,
    TcpClose,
    TcpAbort,
    TcpEnd,
    v6TcpInitInbound,
    v6TcpAcceptInbound,
    TcpTerminateInbound,
    v6TcpGetValue,
    TcpLoadCommObjOptions,
    TcpSetCommObjOption,
    TcpGetCommObjOption,
    TcpGetLastError,
};

int TcpInit(int method) {
    std::memset(&tcpGlobal, 0, sizeof tcpGlobal);
    return psTcpInit(&tcpGlobal, method);
}

int TcpEnd(int) {
    SSLsock::globalCleanup();
    return psTcpEnd(&tcpGlobal);
}

int TcpGetLastError(Comm_p *comm) {
    return psTcpGetLastError(comm);
}

void tcpLockConn(Comm_p *comm) {
    if (comm->tcpLock)
        pkAcquireMutexNested(comm->tcpLock);
}

void tcpUnlockConn(Comm_p *comm) {
    if (comm->tcpLock)
        pkReleaseMutexNested(comm->tcpLock);
}

uint32_t tcpBufferSize(Comm_p *comm) {
    int32_t size = infoOf(comm)->buffSize;
    return size > 0 ? static_cast<uint32_t>(size) : DEFAULT_BUFFSIZE;
}

void tcpPrepareConnection(Comm_p *comm) {
    comm->useV4 = comm->useV6 = 0;
    __atomic_store_n(&comm->abortFlag, 0, __ATOMIC_SEQ_CST);
    comm->quietClose = 0;
    comm->isOpen = 0;
    comm->nonBlocking = 0;
    comm->shutDown = 0;
    comm->maxRecvSize = TCP_MAX_RECV;
    comm->readAheadAt = comm->readAheadEnd = 0;
    if (TEST_MAXTCPRECVSIZE.set && TEST_MAXTCPRECVSIZE.number > 0)
        comm->maxRecvSize = static_cast<uint32_t>(TEST_MAXTCPRECVSIZE.number);
    psLoadSocketFunctions(comm);
    // The platform's address queries (psTcpGetIpString) ask the loaded
    // method's value query.
    comm->getValue = comm->method.commGetValue;
    comm->sock = comm->sock6 = -1;
    setPollInterval(comm);
}

void tcpSetValueQuery(Comm_p *comm, bool v6) {
    if (comm->getValue == nullptr)
        comm->getValue = v6 ? v6TcpGetValue : TcpGetValue;
}

unsigned commSetupSeconds() {
    if (TEST_POLLTIMEOUT.set)
        return TEST_POLLTIMEOUT.number > 0 ? unsigned(TEST_POLLTIMEOUT.number) : 1;
    return TCP_CONNECT_SECONDS;
}

MutexDesc *commConnectionLock(Comm_p *comm) {
    if (comm->tcpLock == nullptr) {
        auto *m = static_cast<MutexDesc *>(mpAlloc(comm->poolHandle, sizeof(MutexDesc)));
        if (m == nullptr)
            return nullptr;
        std::memset(static_cast<void *>(m), 0, sizeof *m);
        if (pkInitMutex(m) != 0)
            return nullptr;
        comm->tcpLock = m;
    }
    return comm->tcpLock;
}

MutexDesc *commSocketMutex() {
    static MutexDesc *const m = pkCreateMutex();
    return m;
}

int tcpAllocWriteBuffer(Comm_p *comm, uint32_t size) {
    MutexDesc *lock = commConnectionLock(comm);
    comm->writeBuf = static_cast<uint8_t *>(vudMalloc(size, trSrcFile, __LINE__));
    if (comm->writeBuf == nullptr || lock == nullptr) {
        trNlsLogPrintf(trSrcFile, __LINE__, TR_COMM, 20583, size);
        if (comm->writeBuf)
            vudFree(comm->writeBuf, trSrcFile, __LINE__);
        comm->writeBuf = comm->writePtr = nullptr;
        return RC_NO_MEMORY;
    }
    comm->writeBufSize = size;
    comm->writePtr = comm->writeBuf;
    return 0;
}

void SetSocketReused(Comm_p *comm) {
    int on = 1;
    if (psTcpSetsockopt(comm, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        char line[96];
        std::snprintf(line, sizeof line,
                      "SetSocketOptions(): setsockopt(SO_REUSEADDR): errno = %d \n", errno);
        LogMsg(line);
    }
}

void SetSocketOptions(Comm_p *comm) {
    const tcpCommInfo_t *info = infoOf(comm);
    bool failure = false;
    if (info->tcpDebug != 0) {
        int value = info->tcpDebug;
        if (psTcpSetsockopt(comm, SOL_SOCKET, SO_DEBUG, &value, sizeof value) != 0) {
            failure = true;
            trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                         "SetSocketOptions(): setsockopt(SO_DEBUG): errno = %d \n", errno);
        }
    }
    if (info->noDelay != 0) {
        int on = 1;
        if (psTcpSetsockopt(comm, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
            failure = true;
            trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                         "SetSocketOptions(): setsockopt(TCP_NODELAY): errno = %d \n", errno);
        }
    }
    if (info->windowSize != 0) {
        int want = info->windowSize;
        int sendSize = 0, recvSize = 0;
        socklen_t len = sizeof sendSize;
        psTcpSetsockopt(comm, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
        psTcpGetsockopt(comm, SOL_SOCKET, SO_SNDBUF, &sendSize, &len);
        len = sizeof recvSize;
        psTcpSetsockopt(comm, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
        psTcpGetsockopt(comm, SOL_SOCKET, SO_RCVBUF, &recvSize, &len);
        if (sendSize < want || recvSize < want)
            trNlsLogPrintf(trSrcFile, __LINE__, TR_CONFIG, 11099,
                           static_cast<unsigned long long>(want / 1024), recvSize / 1024);
    }
    int sendSize = 0, recvSize = 0;
    socklen_t len = sizeof sendSize;
    psTcpGetsockopt(comm, SOL_SOCKET, SO_SNDBUF, &sendSize, &len);
    len = sizeof recvSize;
    psTcpGetsockopt(comm, SOL_SOCKET, SO_RCVBUF, &recvSize, &len);
    TRACE(TR_COMM, "SetSocketOptions(): tcp_sendbuffsize(%d), tcp_recvbuffsize(%d)\n", sendSize,
          recvSize);
    if (failure)
        trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                     "SetSocketOptions(): setsockopt failed on one or more options\n");
    int on = 1;
    if (psTcpSetsockopt(comm, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
        TRACE(TR_COMM, "SetSocketOptions(): setsockopt(SO_KEEPALIVE): errno = %d \n", errno);
}

int tcpConnectSocket(Comm_p *comm, const sockaddr *addr, socklen_t length, unsigned seconds) {
    const auto *a4 = reinterpret_cast<const sockaddr_in *>(addr);
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(addr);
    void *timer = dsCreateTimer();
    dsStartTimer(timer, seconds);
    int result = -1;
    for (;;) {
        int rc = psTcpConnect(comm, a4, length, a6, length);
        int e = comm->lastError;
        if (rc == 0) {
            result = 0;
            break;
        }
        if (e == EINTR || e == ETIMEDOUT) {
            if (timer == nullptr || dsHasTimerPopped(timer))
                break;
            continue;
        }
        if (e != EAGAIN && e != EINPROGRESS)
            break;
        // The connect goes on in the kernel: it is done once the socket is
        // writable and reports no pending error.
        for (;;) {
            int ready = psIsSocketReady(comm, sessSending, comm->pollSec, comm->pollMsec, 0);
            int pending = 0;
            socklen_t plen = sizeof pending;
            if (psTcpGetsockopt(comm, SOL_SOCKET, SO_ERROR, &pending, &plen) != 0)
                pending = errno;
            if (pending != 0) {
                comm->lastError = pending;
                break;
            }
            if (ready) {
                result = 0;
                break;
            }
            if (timer == nullptr || dsHasTimerPopped(timer)) {
                comm->lastError = ETIMEDOUT;
                break;
            }
        }
        break;
    }
    dsDestroyTimer(timer);
    if (result != 0)
        errno = comm->lastError;
    return result;
}

int TcpOpen(Comm_p *comm) {
    int rc = openPool(comm);
    if (rc != 0)
        return rc;
    tcpCommInfo_t *info = infoOf(comm);
    for (int round = 1;; ++round) {
        tcpPrepareConnection(comm);
        tcpSetValueQuery(comm, false);
        rc = tcpAllocWriteBuffer(comm, tcpBufferSize(comm));
        if (rc != 0)
            return rc;

        int s = psTcpSocket(comm, AF_INET, SOCK_STREAM, 0);
        if (s < 0) {
            int e = errno;
            if (e == EAGAIN && round < TCP_CONNECT_ATTEMPTS) {
                TRACE(TR_COMM, "TcpOpen(): socket(): errno = EAGAIN. Re-trying socket() call %d\n",
                      round);
                tcpAbortAndClose(comm);
                continue;
            }
            trLogDiagMsg(trSrcFile, __LINE__, TR_COMM, "TcpOpen(): socket(): errno = %d\n", e);
            trNlsLogPrintf(trSrcFile, __LINE__, TR_COMM, 20584, e);
            tcpAbortAndClose(comm);
            return failed(comm, RC_COMM_FAILURE);
        }
        comm->sock = s;
        comm->useV4 = 1;
        SetSocketOptions(comm);

        sockaddr_in addr;
        std::memset(&addr, 0, sizeof addr);
        addr.sin_family = AF_INET;
        if (!resolveServer(comm, &addr.sin_addr)) {
            TRACE(TR_COMM, "TcpOpen: Could not resolve host name.\n");
            tcpAbortAndClose(comm);
            return failed(comm, RC_HOST_UNKNOWN);
        }
        addr.sin_port = comm->sysHtons(static_cast<uint16_t>(info->serverPort));

        if (wantNonBlocking(comm)) {
            rc = psTcpSetNonBlocking(comm);
            if (rc != 0) {
                trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                             "Error setting socket to be nonblocking: rc %ld\n", (long)rc);
                tcpAbortAndClose(comm);
                return failed(comm, rc);
            }
            comm->nonBlocking = 1;
        }

        if (tcpConnectSocket(comm, reinterpret_cast<sockaddr *>(&addr), sizeof addr,
                             TCP_CONNECT_SECONDS) == 0)
            break;

        if (connectAgain(comm, psTcpGetLastError(comm), round))
            continue;
        return failed(comm, RC_COMM_FAILURE);
    }
    return openDone(comm);
}

int v6TcpOpen(Comm_p *comm) {
    int rc = openPool(comm);
    if (rc != 0)
        return rc;
    tcpCommInfo_t *info = infoOf(comm);
    for (int round = 1;; ++round) {
        tcpPrepareConnection(comm);
        tcpSetValueQuery(comm, true);
        rc = tcpAllocWriteBuffer(comm, tcpBufferSize(comm));
        if (rc != 0)
            return rc;

        char portText[16];
        std::snprintf(portText, sizeof portText, "%d", info->serverPort);
        addrinfo hints;
        std::memset(&hints, 0, sizeof hints);
        // A connect names its server: no passive (wildcard) addresses.
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        if (comm->addrList) {
            freeaddrinfo(comm->addrList);
            comm->addrList = nullptr;
        }
        const char *host = info->serverAddress[0] ? info->serverAddress : nullptr;
        int grc = comm->getAddrInfo(host, portText, &hints, &comm->addrList);
        if (grc != 0) {
            TRACE(TR_COMM, "TcpOpen: gettaddrinfo failed %s\n", gai_strerror(grc));
            comm->addrList = nullptr;
            tcpAbortAndClose(comm);
            return failed(comm, RC_COMM_FAILURE);
        }
        traceStructAddrInfo(comm->addrList);

        bool anySocket = false, connected = false;
        int lastErrno = 0;
        for (addrinfo *entry = comm->addrList; entry != nullptr; entry = entry->ai_next) {
            if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6)
                continue;
            int s = psTcpSocket(comm, entry->ai_family, entry->ai_socktype, entry->ai_protocol);
            if (s < 0) {
                int e = errno;
                TRACE(TR_COMM, "TcpOpen: socket() failed (%d) %s; continuing to next addrResult\n",
                      e, std::strerror(e));
                continue;
            }
            anySocket = true;
            if (entry->ai_family == AF_INET6) {
                comm->sock6 = s;
                comm->useV6 = 1;
            } else {
                comm->sock = s;
                comm->useV4 = 1;
            }
            SetSocketOptions(comm);
            if (wantNonBlocking(comm)) {
                if (psTcpSetNonBlocking(comm) != 0) {
                    trLogDiagMsg(trSrcFile, __LINE__, TR_COMM,
                                 "Error setting socket to be nonblocking: rc %ld\n", -1L);
                    tcpAbortAndClose(comm);
                    return failed(comm, RC_COMM_FAILURE);
                }
                comm->nonBlocking = 1;
            }
            if (tcpConnectSocket(comm, entry->ai_addr, entry->ai_addrlen, TCP_CONNECT_SECONDS) ==
                0) {
                connected = true;
                break;
            }
            lastErrno = psTcpGetLastError(comm);
            closeEntrySocket(comm);
            comm->nonBlocking = 0;
        }

        if (connected)
            break;
        comm->lastError = lastErrno;
        if (!anySocket) {
            tcpAbortAndClose(comm);
            return failed(comm, RC_COMM_FAILURE);
        }
        if (connectAgain(comm, lastErrno, round))
            continue;
        return failed(comm, RC_COMM_FAILURE);
    }
    return openDone(comm);
}

int TcpWrite(Comm_p *comm, uint8_t *data, uint32_t length) {
    tcpLockConn(comm);
    if (!comm->isOpen)
        trNlsPrintf(trSrcFile, __LINE__, 22002);
    // Without an output buffer there is no connection to write on (a close
    // or an abort of another thread may have taken it).
    if (comm->writeBuf == nullptr) {
        tcpUnlockConn(comm);
        return failed(comm, RC_NOT_OPEN);
    }
    int rc = 0;
    const uint32_t size = comm->writeBufSize;
    if (length > TCP_DIRECT_WRITE && tlsOf(comm) == nullptr) {
        // Straight from the caller's memory behind what is buffered, in one
        // send where the kernel takes it all: the socket's send loop takes
        // the bytes as the kernel accepts them, and a verb costs one send
        // instead of one for the buffer and one per buffer's worth of its
        // own (the same bytes in the same order on the wire).
        if (comm->writePtr > comm->writeBuf)
            rc = sendBufferedAndThese(comm, data, length);
        else
            rc = TcpFlush(comm, data, length);
    } else if (length > TCP_DIRECT_WRITE) {
        // The TLS layer gets them after the buffered bytes in buffer-size
        // pieces, as its records have always been cut.
        rc = TcpFlush(comm, nullptr, 0);
        uint32_t done = 0;
        while (rc == 0 && done < length) {
            uint32_t piece = length - done < size ? length - done : size;
            rc = TcpFlush(comm, data + done, piece);
            done += piece;
        }
    } else {
        uint32_t done = 0;
        while (rc == 0 && done < length) {
            if (comm->writePtr >= comm->writeBuf + size) {
                rc = TcpFlush(comm, nullptr, 0);
                if (rc != 0)
                    break;
            }
            uint32_t room = static_cast<uint32_t>(comm->writeBuf + size - comm->writePtr);
            uint32_t piece = length - done < room ? length - done : room;
            std::memcpy(comm->writePtr, data + done, piece);
            comm->writePtr += piece;
            done += piece;
        }
    }
    tcpUnlockConn(comm);
    return rc;
}

int TcpFlush(Comm_p *comm, uint8_t *data, uint32_t length) {
    tcpLockConn(comm);
    if (!comm->isOpen || (!comm->useV4 && !comm->useV6))
        TRACE(TR_COMM, "TcpFlush(): Warning - protocol violation, session not open\n");
    int rc = 0;
    // What is buffered leaves first, so bytes given now never overtake or
    // replace bytes written before.
    if (comm->writeBuf != nullptr && comm->writePtr > comm->writeBuf) {
        rc = sendAll(comm, comm->writeBuf, static_cast<uint32_t>(comm->writePtr - comm->writeBuf));
        if (rc == 0)
            comm->writePtr = comm->writeBuf;
    }
    if (rc == 0 && data != nullptr && length > 0)
        rc = sendAll(comm, data, length);
    tcpUnlockConn(comm);
    return rc;
}

namespace {

// What the socket (or the TLS layer) has, at most size bytes, waiting for
// it as the connection's poll interval says: the count, 0 at the end of
// the stream, -1 on failure (*rcOut set where the layer has a code).
int tcpRecvSome(Comm_p *comm, uint8_t *buffer, uint32_t size, int *rcOut);

// Hands out up to size bytes read ahead before: the count (0 when none).
uint32_t takeReadAhead(Comm_p *comm, uint8_t *buffer, uint32_t size) {
    if (comm->readAheadAt >= comm->readAheadEnd)
        return 0;
    uint32_t n = comm->readAheadEnd - comm->readAheadAt;
    if (n > size)
        n = size;
    std::memcpy(buffer, comm->readAhead + comm->readAheadAt, n);
    comm->readAheadAt += n;
    if (comm->readAheadAt == comm->readAheadEnd)
        comm->readAheadAt = comm->readAheadEnd = 0;
    return n;
}

} // namespace

int TcpReadAvailable(Comm_p *comm, uint8_t *buffer, uint32_t size, int *rcOut) {
    *rcOut = 0;
    // Bytes read ahead come first, so nothing is taken out of order.
    if (size > 0) {
        uint32_t n = takeReadAhead(comm, buffer, size);
        if (n > 0)
            return static_cast<int>(n);
    }
    return tcpRecvSome(comm, buffer, size, rcOut);
}

namespace {

// What the socket holds already, taken without waiting: the count, or
// -1 when it holds nothing now (or the receive failed: the wait and the
// receive behind it see that again).  A stream of data verbs then costs
// one system call a receive instead of a wait and a receive.
ssize_t tcpRecvHeld(Comm_p *comm, uint8_t *buffer, uint32_t size) {
    if (size == 0 || aborting(comm) || !haveSocket(comm))
        return -1;
    ssize_t got = psTcpRecv(comm, buffer, size, MSG_DONTWAIT);
    return got > 0 ? got : -1;
}

int tcpRecvSome(Comm_p *comm, uint8_t *buffer, uint32_t size, int *rcOut) {
    *rcOut = 0;
    if (!comm->isOpen)
        TRACE(TR_COMM, "TcpReadAvailable: Warning - protocol violation, session not open\n");
    // A writer on another thread fills the write buffer under the
    // connection's lock: whether anything waits there is asked under it too.
    tcpLockConn(comm);
    bool pending = comm->writeBuf != nullptr && comm->writePtr > comm->writeBuf;
    tcpUnlockConn(comm);
    if (pending) {
        int rc = TcpFlush(comm, nullptr, 0);
        if (rc != 0) {
            *rcOut = rc;
            return -1;
        }
    }
    if (SSLsock *layer = tlsOf(comm)) {
        int count = 0;
        int rc = layer->recv(reinterpret_cast<char *>(buffer), static_cast<int>(size), &count);
        *rcOut = rc;
        if (rc != 0) {
            failed(comm, rc);
            return -1;
        }
        return count;
    }

    ssize_t got = tcpRecvHeld(comm, buffer, size);
    int e = 0;
    bool recvFailed = false;
    while (got <= 0) {
        if (aborting(comm)) {
            *rcOut = userAbort(comm, "TcpReadAvailable");
            return -1;
        }
        if (comm->sock == -1 && comm->sock6 == -1) {
            e = EBADF;
            break;
        }
        if (!psIsSocketReady(comm, sessReceiving, comm->pollSec, comm->pollMsec, 1)) {
            e = haveSocket(comm) ? errno : EBADF;
            recvFailed = false;
            break;
        }
        got = psTcpRecv(comm, buffer, size, 0);
        if (got >= 0)
            break;
        e = errno;
        if (e == EINTR)
            e = EAGAIN;
        recvFailed = true;
        if (e != EAGAIN && e != EINPROGRESS)
            break;
    }

    if (got > 0) {
        traceData("TcpReadAvailable", buffer, static_cast<uint32_t>(got));
        return static_cast<int>(got);
    }
    if (aborting(comm)) {
        *rcOut = userAbort(comm, "TcpReadAvailable");
        return -1;
    }
    failed(comm, RC_COMM_FAILURE);
    OSStringError texts;
    if (got == 0 || !recvFailed) {
        // End of the stream, or the wait failed before anything was received.
        TRACE(TR_COMM, "TcpReadAvailable: 0 bytes have been read!\n");
        if (e == 0 || e == EAGAIN || e == EINPROGRESS)
            e = ECONNRESET;
        trNlsLogPrintf(trSrcFile, __LINE__, TR_COMM, 1005, activeSocket(comm), e,
                       errnoText(texts, e));
        errno = e;
        return 0;
    }
    trNlsLogPrintf(trSrcFile, __LINE__, TR_COMM, 1005, activeSocket(comm), e, errnoText(texts, e));
    errno = e;
    return -1;
}

} // namespace

// Reads length bytes.  A rest shorter than the read-ahead buffer is read
// through it (whatever the socket holds, so that the small verbs of a
// stream cost one receive for many); a longer one goes straight to the
// caller.
int TcpRead(Comm_p *comm, uint8_t *buffer, uint32_t length) {
    const uint32_t most = comm->maxRecvSize ? comm->maxRecvSize : TCP_MAX_RECV;
    uint32_t done = takeReadAhead(comm, buffer, length);
    while (done < length) {
        uint32_t want = length - done < most ? length - done : most;
        const bool ahead = length - done < COMM_READ_AHEAD;
        if (ahead)
            want = COMM_READ_AHEAD < most ? COMM_READ_AHEAD : most;
        int rc = 0;
        int got = tcpRecvSome(comm, ahead ? comm->readAhead : buffer + done, want, &rc);
        if (rc != 0)
            return rc;
        if (aborting(comm))
            return failed(comm, RC_ABORTED);
        if (got == 0)
            return failed(comm, RC_COMM_FAILURE);
        if (got > 0) {
            if (ahead) {
                comm->readAheadAt = 0;
                comm->readAheadEnd = static_cast<uint32_t>(got);
                done += takeReadAhead(comm, buffer + done, length - done);
            } else {
                done += static_cast<uint32_t>(got);
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        return failed(comm, RC_COMM_FAILURE);
    }
    traceData("TcpRead", buffer, length);
    return 0;
}

int TcpClose(Comm_p *comm) {
    // The connection's lock lives as long as the object: a close, an abort
    // from another thread and a flush still running there take turns on it,
    // and whoever comes second finds the connection closed.
    MutexDesc *lock = comm->tcpLock;
    if (lock)
        pkAcquireMutexNested(lock);
    const bool haveSockets = comm->useV4 || comm->useV6;
    if (!haveSockets && !comm->isOpen && !aborting(comm) &&
        !__atomic_load_n(&comm->quietClose, __ATOMIC_SEQ_CST))
        trNlsPrintf(trSrcFile, __LINE__, 22005);
    int rc = 0;
    if (!aborting(comm) && comm->writeBuf != nullptr && comm->writePtr > comm->writeBuf)
        rc = TcpFlush(comm, nullptr, 0);

    if (comm->tlsSocket) {
        SSLsock::delSock(static_cast<SSLsock *>(comm->tlsSocket));
        comm->tlsSocket = nullptr;
    }
    // The descriptors go under the socket mutex, so an abort's shut-down
    // never meets a number that is already closed and perhaps reused.
    MutexDesc *sockets = commSocketMutex();
    pkAcquireMutex(sockets);
    if (comm->useV4 || comm->useV6)
        psTcpClosesocket(comm);
    comm->sock = comm->sock6 = -1;
    comm->useV4 = comm->useV6 = 0;
    pkReleaseMutex(sockets);
    comm->isOpen = 0;
    comm->nonBlocking = 0;
    if (comm->writeBuf)
        vudFree(comm->writeBuf, trSrcFile, __LINE__);
    comm->writeBuf = comm->writePtr = nullptr;
    comm->writeBufSize = 0;
    if (comm->addrList) {
        freeaddrinfo(comm->addrList);
        comm->addrList = nullptr;
    }
    if (lock)
        pkReleaseMutexNested(lock);
    return rc;
}

// An abort may come from any thread, while another reads or writes the
// connection: it only shuts the sockets down, which wakes that read or write
// (it then returns -58), and leaves the descriptors to the close of the
// connection's owner.  Closing them here would let a read still running in
// the other thread meet the number once another open has taken it.
int TcpAbort(Comm_p *comm) {
    __atomic_store_n(&comm->abortFlag, 1, __ATOMIC_SEQ_CST);
    __atomic_store_n(&comm->quietClose, 1, __ATOMIC_SEQ_CST);
    // The lock of a flush waiting on the socket is not needed for that; the
    // socket mutex keeps a close of the owner from closing the descriptors
    // meanwhile.
    MutexDesc *sockets = commSocketMutex();
    pkAcquireMutex(sockets);
    if (comm->useV4 || comm->useV6)
        psTcpShutDown(comm);
    pkReleaseMutex(sockets);
    return 0;
}

int tcpAbortAndClose(Comm_p *comm) {
    TcpAbort(comm);
    TcpClose(comm);
    return 0;
}
