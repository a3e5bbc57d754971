// The connection object of a communication method, as far as the platform's
// socket functions use it: the two descriptors with their in-use flags, the
// time-out of the readiness wait, the table of socket calls, the value query
// that yields address texts, and the last error.
#pragma once

#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <netdb.h>
#include <pthread.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/types.h>

struct Comm_p;
struct MutexDesc;
struct fifoObject;

// The current-receive slot of a session is set by the thread that receives
// and checked or emptied by others (a sender handing on a buffer, an abort):
// every access is atomic.
inline void commSlotSet(uint8_t **slot, uint8_t *buffer) {
    if (slot != nullptr)
        __atomic_store_n(slot, buffer, __ATOMIC_SEQ_CST);
}
// Empties the slot if it holds the buffer; true when it did.
inline bool commSlotClearIf(uint8_t **slot, uint8_t *buffer) {
    if (slot == nullptr)
        return false;
    uint8_t *expected = buffer;
    return __atomic_compare_exchange_n(slot, &expected, nullptr, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}
// Empties the slot; the buffer it held (none without a slot).
inline uint8_t *commSlotTake(uint8_t **slot) {
    return slot != nullptr ? __atomic_exchange_n(slot, nullptr, __ATOMIC_SEQ_CST) : nullptr;
}

// Direction of a readiness wait.
enum sessFeedbackState_t { sessSending = 1, sessReceiving = 2 };

// The C library's socket calls, as they sit in the table.
typedef int (*sockAcceptFn)(int, sockaddr *, socklen_t *);
typedef int (*sockBindFn)(int, const sockaddr *, socklen_t);
typedef int (*sockCloseFn)(int);
typedef int (*sockConnectFn)(int, const sockaddr *, socklen_t);
typedef uint16_t (*sockHtonsFn)(uint16_t);
typedef int (*sockListenFn)(int, int);
typedef ssize_t (*sockRecvFn)(int, void *, size_t, int);
typedef ssize_t (*sockSendFn)(int, const void *, size_t, int);
typedef int (*sockSetsockoptFn)(int, int, int, const void *, socklen_t);
typedef int (*sockGetsockoptFn)(int, int, int, void *, socklen_t *);
typedef int (*sockSocketFn)(int, int, int);
typedef int (*sockNameFn)(int, sockaddr *, socklen_t *);
typedef int (*sockIoctlFn)(int, unsigned long, ...);
typedef int (*sockSelectFn)(int, fd_set *, fd_set *, fd_set *, timeval *);
typedef int (*sockInetPtonFn)(int, const char *, void *);
typedef const char *(*sockInetNtopFn)(int, const void *, char *, socklen_t);
typedef int (*sockGetaddrinfoFn)(const char *, const char *, const addrinfo *, addrinfo **);
typedef int (*sockGetnameinfoFn)(const sockaddr *, socklen_t, char *, socklen_t, char *, socklen_t,
                                 int);
typedef in_addr_t (*sockInetAddrFn)(const char *);
typedef char *(*sockInetNtoaFn)(in_addr);
typedef hostent *(*sockGethostbynameFn)(const char *);

// The wrappers that pick the connection's IPv4 or IPv6 socket.
typedef int (*tcpAcceptFn)(Comm_p *, Comm_p *, sockaddr_in *, socklen_t *, sockaddr_in6 *,
                           socklen_t *);
typedef int (*tcpBindFn)(Comm_p *, const sockaddr_in *, socklen_t, const sockaddr_in6 *, socklen_t);
typedef int (*tcpCloseFn)(Comm_p *);
typedef int (*tcpConnectFn)(Comm_p *, const sockaddr_in *, socklen_t, const sockaddr_in6 *,
                            socklen_t);
typedef int (*tcpListenFn)(Comm_p *, int);
typedef int (*tcpGethostbynameFn)(Comm_p *, const char *, in_addr *);
typedef int (*tcpNameFn)(Comm_p *, sockaddr_in *, socklen_t *, sockaddr_storage *);
typedef int (*tcpIoctlFn)(Comm_p *, unsigned long, void *, int);
typedef ssize_t (*tcpRecvFn)(Comm_p *, void *, size_t, int);
typedef int (*tcpSelectFn)(Comm_p *, int, fd_set *, fd_set *, fd_set *, timeval *);
typedef ssize_t (*tcpSendFn)(Comm_p *, const void *, size_t, int);
typedef int (*tcpSetsockoptFn)(Comm_p *, int, int, const void *, socklen_t);
typedef int (*tcpGetsockoptFn)(Comm_p *, int, int, void *, socklen_t *);
typedef int (*tcpSocketFn)(Comm_p *, int, int, int);
typedef int (*tcpV6OnlyFn)(Comm_p *);

// The value query of the connection: kind 4 turns the host name held in the
// buffer into its address text, kind 5 gives the local address of the
// connected socket. Non-zero when the buffer was filled.
typedef int (*commGetValueFn)(Comm_p *, uint8_t kind, void *buffer);

// Size of the method-specific option block.
constexpr unsigned sizeofCommInfo = 260;
// Bytes a TCP/IP connection reads ahead of its reader at most: more than
// a socket buffer of the default window holds, so that one receive takes
// whatever the socket has (a stream of 32 KiB data verbs costs a receive
// for several, and the sender's window opens again at once).
constexpr unsigned COMM_READ_AHEAD = 262144;

// The generic entries and the method table share one layout: 22 slots.
struct commEntryTable_t {
    int (*commLoad)(Comm_p *, uint16_t method);
    int (*commInit)(int method);
    int (*commOpen)(Comm_p *);
    int (*commRead)(Comm_p *, uint8_t *buffer, uint32_t length);
    int (*commReadAvailable)(Comm_p *, uint8_t *buffer, uint32_t length, int *got);
    int (*commRecvBuff)(Comm_p *, uint8_t **buffer);
    uint8_t *(*commGetBuff)(Comm_p *);
    void (*commRetBuff)(Comm_p *, uint8_t *buffer);
    int (*commWrite)(Comm_p *, uint8_t *data, uint32_t length);
    int (*commWriteAsync)(Comm_p *, uint8_t *data, uint32_t length);
    int (*commFlush)(Comm_p *, uint8_t *data, uint32_t length);
    int (*commClose)(Comm_p *);
    int (*commAbort)(Comm_p *);
    int (*commTerminate)(int method);
    int (*commInitInbound)(Comm_p *, int option);
    int (*commAcceptInbound)(Comm_p *, Comm_p **newEnd, int, uint32_t wait, int);
    int (*commTerminateInbound)(Comm_p *);
    int (*commGetValue)(Comm_p *, uint8_t id, void *out);
    void (*commLoadCommOptions)(Comm_p *, void *block);
    int (*commSetCommOption)(Comm_p *, uint8_t id, void *value);
    int (*commGetCommOption)(Comm_p *, uint8_t id, void *out);
    int (*commGetLastError)(Comm_p *);
};

struct Comm_p {
    // ---- connection words: copied by commCopyComm ----
    // In-process method: which end, connection state, the end's mutex, the
    // record shared by both ends and the listener the end came from.
    int zimSide;
    int zimState;
    pthread_mutex_t zimMutex;
    void *zimShared;
    void *zimListener;

    int sock;  // IPv4 socket; -1 when there is none
    int sock6; // IPv6 socket; -1 when there is none
    int useV4; // the connection uses its IPv4 socket
    int useV6; // the connection uses its IPv6 socket
    int shutDown;
    uint32_t pollSec;  // time-out of the readiness wait: seconds
    uint32_t pollMsec; // and milliseconds
    uint32_t socketFunctionsLoaded;

    // Socket-call table, filled by psLoadSocketFunctions in this order.
    sockAcceptFn sysAccept;
    sockBindFn sysBind;
    sockCloseFn sysClose;
    sockConnectFn sysConnect;
    sockHtonsFn sysHtons;
    sockListenFn sysListen;
    sockRecvFn sysRecv;
    sockSendFn sysSend;
    sockSetsockoptFn sysSetsockopt;
    sockGetsockoptFn sysGetsockopt;
    sockSocketFn sysSocket;
    sockNameFn sysGetpeername;
    sockNameFn sysGetsockname;
    sockIoctlFn sysIoctl;
    sockSelectFn sysSelect;

    tcpAcceptFn tcpAccept;
    tcpBindFn tcpBind;
    tcpCloseFn tcpClosesocket;
    tcpConnectFn tcpConnect;
    tcpListenFn tcpListen;
    tcpGethostbynameFn tcpGethostbyname;
    tcpNameFn tcpGetpeername;
    tcpNameFn tcpGetsockname;
    tcpIoctlFn tcpIoctl;
    tcpRecvFn tcpRecv;
    tcpSelectFn tcpSelect;
    tcpSendFn tcpSend;
    tcpSetsockoptFn tcpSetsockopt;
    tcpGetsockoptFn tcpGetsockopt;
    tcpSocketFn tcpSocket;

    sockInetPtonFn inetPton;
    sockInetNtopFn inetNtop;
    sockGetaddrinfoFn getAddrInfo;
    sockGetnameinfoFn getNameInfo;
    void *unusedSlot; // left empty by psLoadSocketFunctions
    tcpV6OnlyFn tcpSetV6Only;
    sockInetAddrFn inetAddr;
    sockInetNtoaFn inetNtoa;
    sockGethostbynameFn getHostByName;

    commGetValueFn getValue;
    int lastError;   // errno of the last connect or readiness-wait failure
    void *tlsSocket; // the TLS layer (SSLsock) of a TCP/IP connection, or null

    // TCP/IP method (comm_tcp.cpp): the connection's nested lock (taken by
    // write and flush), the output buffer and its end, and the state flags.
    // abortFlag is the one field another thread changes during a send or a
    // receive; it is read and written with atomic operations.
    MutexDesc *tcpLock;
    uint8_t *writeBuf;
    uint8_t *writePtr;
    uint32_t writeBufSize;
    int abortFlag;
    int quietClose;
    int isOpen;
    int nonBlocking;
    uint32_t maxRecvSize;
    // Bytes received ahead of the reader (TcpRead reads what the socket
    // holds, up to the buffer's size, when it is asked for fewer bytes):
    // readAheadAt is the first not handed out, readAheadEnd the end.  Only
    // the reading thread touches them; an open starts them empty.
    uint32_t readAheadAt;
    uint32_t readAheadEnd;
    uint8_t readAhead[COMM_READ_AHEAD];
    uint16_t port;      // the port a listening object accepts on
    addrinfo *addrList; // the last IPv6 resolver list (open or listen)
    // ---- end of the connection words ----

    commEntryTable_t entries; // what callers go through
    commEntryTable_t method;  // the loaded method's functions; null slots are empty

    unsigned char commInfo[sizeofCommInfo];

    uint16_t methodNum;
    int tlsFlag;
    int largeBuffers;
    int shmPoolFlag;
    int shmId;
    void *shmAddr;
    int poolNotOwned;
    int endOfSession;
    uint8_t extraBuffers;
    uint8_t **curRecvBufSlot; // the owning session's current receive buffer
    fifoObject *freeBufQueue; // free verb buffers
    uint8_t connFailed;
    int poolHandle;
    int commLastError;
    void *shmTransport; // the shared-memory method's transport record (SHM_GV), or null
};

// The TCP layer's process-wide data as the session layer holds it; the
// second field points to the layer's private data.
struct tcpPrivateData_t {
    uint32_t word[2];
};

struct tcpGlobalData_t {
    uint32_t reserved;
    tcpPrivateData_t *privateData;
};
