// Socket functions of the TCP/IP communication methods: the socket-call table
// of a connection object, the psTcp wrappers that pick its IPv4 or IPv6
// socket, the readiness wait, non-blocking mode and the TCP window clamp.
#pragma once

#include <sys/uio.h>

#include "session/comm_object.h"

// Fills the socket-call table of the connection; returns 0.
int psLoadSocketFunctions(Comm_p *c);

// Once-per-process set-up and tear-down of the TCP layer's private data.
int psTcpInit(tcpGlobalData_t *global, int commMethod);
int psTcpEnd(tcpGlobalData_t *global);

// Wrappers: each clears errno, calls through the table and returns the socket
// call's result (-1 and errno on failure). Single-socket operations use the
// IPv6 socket when it is in use, else the IPv4 socket.
int psTcpAccept(Comm_p *c, Comm_p *newConnection, sockaddr_in *addr, socklen_t *addrLen,
                sockaddr_in6 *addr6, socklen_t *addr6Len);
int psTcpBind(Comm_p *c, const sockaddr_in *addr, socklen_t addrLen, const sockaddr_in6 *addr6,
              socklen_t addr6Len);
int psTcpConnect(Comm_p *c, const sockaddr_in *addr, socklen_t addrLen, const sockaddr_in6 *addr6,
                 socklen_t addr6Len);
int psTcpListen(Comm_p *c, int backlog);
ssize_t psTcpSend(Comm_p *c, const void *data, size_t length, int flags);
// The same as psTcpSend for the bytes of count pieces in order, in one
// sendmsg (no table entry: the pieces go to the socket itself).
ssize_t psTcpSendv(Comm_p *c, const struct iovec *pieces, int count, int flags);
ssize_t psTcpRecv(Comm_p *c, void *buffer, size_t length, int flags);
int psTcpIoctl(Comm_p *c, unsigned long request, void *argument, int size);
int psTcpGetsockname(Comm_p *c, sockaddr_in *addr, socklen_t *length, sockaddr_storage *addr6);
int psTcpGetpeername(Comm_p *c, sockaddr_in *addr, socklen_t *length, sockaddr_storage *addr6);
int psTcpSetsockopt(Comm_p *c, int level, int name, const void *value, socklen_t length);
int psTcpGetsockopt(Comm_p *c, int level, int name, void *value, socklen_t *length);
int psTcpClosesocket(Comm_p *c);
void psTcpShutDown(Comm_p *c);
int psTcpSelect(Comm_p *c, int count, fd_set *readSet, fd_set *writeSet, fd_set *errorSet,
                timeval *timeout);
int psTcpSocket(Comm_p *c, int domain, int type, int protocol);

int psTcpGetLastError(Comm_p *c);
int psGetTcpErrno(Comm_p *c);
uint16_t pshtons(uint16_t value);

// out = minimum when requested < minimum, else the smaller of requested and
// maximum.
void psGetAllowedTcpWindowSize(int requested, int minimum, int maximum, int *out);

// 1 when force is non-zero or the option object was made for a program kind
// that works with non-blocking sockets (ctGUIBackup, ctODBCDriver); else 0.
int psUseNonBlockingSockets(int force);
int psTcpSetNonBlocking(Comm_p *c);

// Asks the connection's value query for its address text: kind 4 when the
// buffer already holds a host name, kind 5 when it is empty. 0 when the
// buffer was filled, -1 when not.
int psTcpGetIpString(Comm_p *c, char *buffer);
// No reverse name lookup on this platform: always -1.
int psTcpGetnameforIP(const char *address, char *name);

// Waits until the connection's socket can be written (sessSending) or read
// (sessReceiving): 1 ready, 0 not (time-out, failure, hang-up only).
int psIsSocketReady(Comm_p *c, sessFeedbackState_t direction, unsigned seconds,
                    unsigned milliseconds, int waitForever);
