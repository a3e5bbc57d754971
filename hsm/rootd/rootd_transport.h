// The root daemon's connections: accepted by the service loop itself, the
// user of each one asked of the kernel at accept, requests assembled
// without blocking the loop, bounded in size and in time, and at most a
// bounded number of connections per user.
//
// A connection is served only when its peer is known at accept: a TCP
// peer on this host that is an open socket in state ESTABLISHED, whose
// user is the kernel's socket diagnostics' answer, or a peer of the Unix
// read socket, whose user and process the kernel recorded at connect
// (SO_PEERCRED).  Any other peer (one
// that has closed its end already, another host, another kind of socket
// handed over by the inet daemon), and a user the daemon does not serve,
// is closed before a byte of it is read.
//
// Requests are read with non-blocking receives into a buffer of the
// connection's own; only a whole record is decoded and dispatched, one at
// a time on the service loop.  Replies are written on the connection's
// own record stream (ROOTD_SEND_SIZE pieces) without ever waiting: what the
// socket does not take at once is queued and sent by the service loop as
// the peer makes room, and while a reply is queued no further request of
// that connection is read.  The bytes of an invisible read can go from
// the file to the socket (sendfile) without passing through the daemon's
// memory (replyWithFile).
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "hsm/rootd/rootd_daemon.h"
#include "hsm/rootd/rootd_protocol.h"

// The largest request record: one full buffer part and the small fields
// of the largest argument record around it.  A connection whose record
// announces more is closed before the excess is read.
constexpr size_t ROOTD_RECORD_MAX = VUDROOTD_BUF_MAX + 64 * 1024;
// Seconds a request may take from its first byte to its last (time the
// daemon spends serving others meanwhile not counted); a connection whose
// record is not complete by then is closed.
constexpr int ROOTD_RECORD_SECONDS = 15;
// Seconds a peer has to take a reply whole from its first byte; a
// connection whose peer has not by then is closed.
constexpr int ROOTD_REPLY_SECONDS = 30;
// Connections one user may hold at once.  A further one makes the user's
// most idle connection (no part of a request read, no reply being sent)
// close; without such a one the new connection is closed.
constexpr size_t ROOTD_USER_CONNECTIONS = 64;
// The descriptors kept free of connections, at least (an eighth of the
// descriptor limit when that is more): the procedures open files too.
// Should they take what is left, a connection that finds no descriptor
// makes the most idle one close, or accepting waits a second.
constexpr int ROOTD_RESERVED_FDS = 32;
// The pieces a reply leaves in (the largest the RPC library's record
// stream takes).
constexpr u_int ROOTD_SEND_SIZE = 256 * 1024;

// The user of the peer of the connected socket fd, asked of the kernel
// (see above); false when the peer is not known.
bool rootdPeerUser(int fd, uid_t *uid);

// captureFileParts of every transport of the process.
void rootdCaptureFileParts();

class RootdTransport {
public:
    // The dispatcher of a whole request; admit decides who the peer of a
    // new connection is and whether it is served (false: closed at once).
    using Dispatch = void (*)(svc_req *rq, SVCXPRT *xprt);
    using Admit = bool (*)(int fd, RootdCaller *caller);

    RootdTransport(Dispatch dispatch, Admit admit);
    ~RootdTransport();
    RootdTransport(const RootdTransport &) = delete;
    RootdTransport &operator=(const RootdTransport &) = delete;

    // Connections are accepted from the listening socket fd (made
    // non-blocking).
    void listenOn(int fd);
    // The same for the listening Unix socket of the read road: its
    // connections are served the read procedures alone (rootdIsReadProc),
    // any other is answered PROC_UNAVAIL.
    void listenReadOn(int fd);
    // The connected socket fd is served as a connection of its own (the
    // inet daemon's); false when its peer is refused (fd then closed).
    bool adopt(int fd);

    // Appends what the service loop polls for this object: the listening
    // socket (unless accepting waits after a lack of descriptors), every
    // connection with a reply queued (for room to send) and every other
    // one (for requests).  Returns poll's time-out in milliseconds (-1
    // none): the nearest end of a request's or a reply's time or of a
    // pause in accepting.
    int pollSet(std::vector<pollfd> &fds);
    // After poll: fds are the entries pollSet appended, in order.  Accepts,
    // reads, serves whole requests, ends requests out of time.
    void handle(const pollfd *fds, size_t n);

    // The caller of a connection of this transport; null for any other.
    static const RootdCaller *callerOf(const SVCXPRT *xprt);

    // Answers the request being served on xprt with result, whose buffer
    // part must be empty: its buffer part is made count bytes of the file
    // fd from off, sent from the file to the socket when the peer makes
    // room.  fd is the transport's from here on (closed when its bytes have
    // gone or the connection ends).  Should the file then have fewer bytes,
    // the connection is closed in the reply's midst, so that the peer takes
    // no byte for the file's that is not.  False when the reply cannot be
    // begun (the dispatcher then answers an error).
    static bool replyWithFile(SVCXPRT *xprt, return_t *result, int fd, uint64_t off,
                              uint32_t count);
    // The bytes of every file part still to be sent, read from their files
    // now: a procedure that may change a file runs only after every reply
    // before it has its bytes (a read that fails closes its connection).
    void captureFileParts();
    // Connections held now (by the user uid, or in all when uid is -1).
    size_t connections(uid_t uid = static_cast<uid_t>(-1)) const;

    struct Conn;

private:
    enum class Read { Wait, Record, Drop };
    Read readRecord(Conn &c, const char **why);
    void serveRecord(Conn &c);
    void acceptSome(int listenFd, bool readRoad);
    bool admitConnection(int fd, bool readRoad = false);
    bool makeRoom(const uid_t *uid);
    bool idle(Conn &c);
    void drop(Conn &c, const char *why);
    void expire();
    void reap();
    int64_t ownMs(const Conn &c, int64_t now) const;

    Dispatch dispatch_;
    Admit admit_;
    int listen_ = -1;
    int readListen_ = -1;
    int64_t acceptPausedUntil_ = 0;
    // Connections held at most (of the descriptor limit, the reserve and
    // what the daemon held at start left).
    size_t maxConnections_ = 0;
    // Milliseconds spent dispatching, in all (not the peers' time).
    int64_t servingMs_ = 0;
    std::vector<Conn *> conns_;
    std::vector<Conn *> polled_; // per entry of the last pollSet; null: a listener
    std::vector<int> polledListen_; // per entry: the listener's descriptor, or -1
};
