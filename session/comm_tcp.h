// The TCP/IP communication method over IPv4 (method 1) and IPv6 (method 6):
// the outbound connection to the server with its own output buffer and an
// optional TLS layer, and the listener for sessions that the server (or
// another client) opens towards this client.  The connection state lives in
// the connection object (session/comm_object.h); every socket call goes
// through the object's socket-call table (platform/sockets.h).
#pragma once

#include <cstdint>

#include "session/comm_object.h"

// The method tables that commLoad installs for methods 1 and 6.
extern const commEntryTable_t tcpMethodTable;
extern const commEntryTable_t v6TcpMethodTable;

// Writes larger than this bypass the output buffer.
constexpr uint32_t TCP_DIRECT_WRITE = 16384;
// Largest single receive request.
constexpr uint32_t TCP_MAX_RECV = 1049600;
// Connect attempts (IPv4) or rounds over the resolver list (IPv6).
constexpr int TCP_CONNECT_ATTEMPTS = 5;
// Time given to one connect, and to a host name that is not yet resolvable.
constexpr unsigned TCP_CONNECT_SECONDS = 30;
constexpr unsigned TCP_RESOLVE_SECONDS = 30;
// Highest port a listener moves up to when its port is taken.
constexpr int TCP_LAST_LISTEN_PORT = 32767;
constexpr int TCP_LISTEN_BACKLOG = 16;
// Overall limit of one accept wait.
constexpr unsigned TCP_ACCEPT_SECONDS = 3600;

// Value ids of the value query.
enum {
    TCP_CLIENT_IPADDRESS_STRING = 1,
    TCP_PORT_STRING = 2,
    COMM_ADDR_STRING = 3,
    TCP_HOST_TO_IPADDRESS_STRING = 4,
    TCP_IPADDRESS_STRING_FROM_SOCKET = 5,
    COMM_SSL_INFO_STRING = 6
};

// Process-wide set-up and clean-up (the latter also closes the TLS
// environment); run once per process through the method table.
int TcpInit(int method);
int TcpEnd(int method);

// 0, a negative communication code (-50, -53), 102, a buffer-pool code or
// the TLS layer's code.
int TcpOpen(Comm_p *comm);
int v6TcpOpen(Comm_p *comm);

// Buffers small writes; a write above TCP_DIRECT_WRITE first sends what is
// buffered and then the caller's bytes straight, in one flush (under TLS in
// pieces of the buffer's size).  0 or the flush's code.
int TcpWrite(Comm_p *comm, uint8_t *data, uint32_t length);
// Sends what is buffered, then the given bytes (if any): 0, -50, -58, or
// the TLS layer's code.  Buffered bytes are never dropped.
int TcpFlush(Comm_p *comm, uint8_t *data, uint32_t length);
// One receive of at most size bytes: the count, 0 at the end of the stream,
// -1 on failure (*rc holds the code, or 0 with the reason in errno).
int TcpReadAvailable(Comm_p *comm, uint8_t *buffer, uint32_t size, int *rc);
// Exactly length bytes: 0, -50, -58 or the TLS layer's code.
int TcpRead(Comm_p *comm, uint8_t *buffer, uint32_t length);
// Sends what is buffered and closes; 0, or the code of that last flush when
// it failed (the connection is closed either way).
int TcpClose(Comm_p *comm);
// Ends the connection from any thread: shuts its sockets down, which wakes
// a send or receive waiting in another thread (it then returns -58), and
// marks it aborted, so that the close sends nothing that is buffered.  The
// descriptors stay until the owner's close (TcpClose).  0.
int TcpAbort(Comm_p *comm);

// Listeners: the IPv4 one binds TCPCLIENTPORT (moving up when it is taken),
// the IPv6 one binds the IPv6 entries of the passive resolver list.
int TcpInitInbound(Comm_p *listener, int applyOptions);
int v6TcpInitInbound(Comm_p *listener, int applyOptions);
// Waits for one connection and sets *newEnd (an object the caller made) up
// as an open connection: 0, -50, -51 (waitTime seconds passed), 101
// (cancelled at the console, or a permanent error) or 102.
int TcpAcceptInbound(Comm_p *listener, Comm_p **newEnd, int nonBlocking, uint32_t waitTime,
                     int applyOptions);
int v6TcpAcceptInbound(Comm_p *listener, Comm_p **newEnd, int nonBlocking, uint32_t waitTime,
                       int applyOptions);
int TcpTerminateInbound(Comm_p *listener);

// Fills buffer with the text of a value id: 1, or 0 when there is none.
int TcpGetValue(Comm_p *comm, uint8_t id, void *buffer);
int v6TcpGetValue(Comm_p *comm, uint8_t id, void *buffer);
int TcpGetLastError(Comm_p *comm);

// Helpers shared by the method's files.
// The abort and the close at once, for the thread that owns the connection
// (a failed open or accept tears down what it made).  0.
int tcpAbortAndClose(Comm_p *comm);
// TCPDEBUG, TCPNODELAY, TCPWINDOWSIZE and SO_KEEPALIVE on the sockets in use.
void SetSocketOptions(Comm_p *comm);
void SetSocketReused(Comm_p *comm);
// Connects the socket in use to addr, repeating under a timer of seconds:
// 0, or -1 with the reason in comm->lastError.  A connect still in progress
// counts as done only once the socket reports no pending error.
int tcpConnectSocket(Comm_p *comm, const sockaddr *addr, socklen_t length, unsigned seconds);
// Writes every entry of a resolver list to the communication trace.
void traceStructAddrInfo(const addrinfo *list);
// The per-connection preparation of open and accept: flags cleared, receive
// size and poll interval set, socket calls loaded, no sockets.
void tcpPrepareConnection(Comm_p *comm);
// The address query of the platform (Comm_p::getValue) for a connection
// whose method table has none: the value query of the family.
void tcpSetValueQuery(Comm_p *comm, bool v6);
// How long a read of a connection's set-up (the shared-memory set-up
// conversation, the TLS handshake) waits for the server: as long as a
// connect may take (TCP_CONNECT_SECONDS), or the value of the test flag
// POLLTIMEOUT in seconds (at least 1) when that is set.
unsigned commSetupSeconds();
// The connection's nested lock (tcpLock), made in the object's memory pool
// the first time and kept for the object's life (never destroyed), or null
// when memory is short.
MutexDesc *commConnectionLock(Comm_p *comm);
// The process-wide mutex under which a connection's descriptors are closed
// and an abort shuts them down.
MutexDesc *commSocketMutex();
// The output buffer of size bytes (and the lock); 0 or 102 (message 20583).
int tcpAllocWriteBuffer(Comm_p *comm, uint32_t size);
// The connection's nested lock (tcpLock), when it has one; the
// shared-memory method holds it the same way.
void tcpLockConn(Comm_p *comm);
void tcpUnlockConn(Comm_p *comm);
// TCPBUFFSIZE of the object's option block (32768 when not set).
uint32_t tcpBufferSize(Comm_p *comm);
