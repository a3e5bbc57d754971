// Client sockets on the loopback addresses for tests that talk to the test
// peer (or to a server of their own) by hand: the address of a loopback
// port, a port nobody listens on, and sockets with a receive time-out so
// that no read can hang a test.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vudpeer {

// Fills ss with 127.0.0.1 (AF_INET) or ::1 (AF_INET6) and port; returns
// the length of the address.
inline socklen_t loopbackAddress(int family, uint16_t port, sockaddr_storage &ss) {
    ss = sockaddr_storage{};
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        a->sin6_port = htons(port);
        return sizeof *a;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return sizeof *a;
}

// A loopback port nobody listens on: bound for a moment, then released.
inline uint16_t freeLoopbackPort(int family) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = loopbackAddress(family, 0, ss);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A TCP socket of family, not yet connected, with a receive time-out
// (none for 0) and, when asked, TCP_NODELAY; -1 when none can be made.
inline int loopbackSocket(int family, int receiveTimeoutMs, bool noDelay) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receiveTimeoutMs > 0) {
        timeval tv{receiveTimeoutMs / 1000, (receiveTimeoutMs % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    if (noDelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

// Connects fd to the loopback address of family and port.
inline bool loopbackConnect(int fd, int family, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = loopbackAddress(family, port, ss);
    return connect(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0;
}

// A socket connected to the loopback port; -1 on failure.
inline int dialLoopback(int family, uint16_t port, int receiveTimeoutMs = 0, bool noDelay = false) {
    int fd = loopbackSocket(family, receiveTimeoutMs, noDelay);
    if (fd < 0)
        return -1;
    if (!loopbackConnect(fd, family, port)) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace vudpeer
