// The TCP/IP method's value query (addresses and port as text, the TLS
// connection information) and the trace of resolver lists.
#include "session/comm_tcp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "foundation/strings.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "platform/sockets.h"
#include "platform/tcp_host_functions.h"
#include "session/comm_options.h"
#include "session/tls_socket.h"

static const char trSrcFile[] = __FILE_NAME__;

namespace {

// Room for an address text in the caller's buffer (option field width).
constexpr unsigned ADDRESS_TEXT = 65;
constexpr unsigned PORT_TEXT = 32;

tcpCommInfo_t *infoOf(Comm_p *comm) {
    return reinterpret_cast<tcpCommInfo_t *>(comm->commInfo);
}

void putText(void *buffer, const char *text) {
    auto *out = static_cast<char *>(buffer);
    StrnCpy(out, text, ADDRESS_TEXT - 1);
    out[ADDRESS_TEXT - 1] = '\0';
}

// The host text the caller left in the buffer (at most 64 characters).
void heldText(const void *buffer, char *out) {
    StrnCpy(out, static_cast<const char *>(buffer), ADDRESS_TEXT - 1);
    out[ADDRESS_TEXT - 1] = '\0';
}

bool isDotted(Comm_p *comm, const char *text) {
    in_addr a;
    return comm->inetPton(AF_INET, text, &a) == 1;
}

// The dotted address of a host name or dotted text; false when the name
// cannot be resolved.
bool hostToDotted(Comm_p *comm, const char *host, char *out) {
    in_addr a;
    if (comm->inetPton(AF_INET, host, &a) != 1 && psTcpGethostbyname(comm, host, &a) != 0)
        return false;
    return comm->inetNtop(AF_INET, &a, out, ADDRESS_TEXT) != nullptr;
}

bool numericText(Comm_p *comm, const sockaddr *addr, socklen_t length, char *out) {
    return comm->getNameInfo(addr, length, out, ADDRESS_TEXT, nullptr, 0, NI_NUMERICHOST) == 0;
}

// The IPv6 address of a host (the local host name when host is empty) as
// numeric text; a resolver failure shows message 1770 and aborts the
// connection.
int v6HostAddress(Comm_p *comm, const char *host, void *buffer) {
    char name[256];
    if (host == nullptr || host[0] == '\0') {
        if (gethostname(name, sizeof name) != 0 || name[0] == '\0') {
            TRACE(TR_COMM, "v6TcpGetValue: Unable to get the local host name.\n");
            TcpAbort(comm);
            return 0;
        }
        name[sizeof name - 1] = '\0';
        host = name;
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = comm->getAddrInfo(host, nullptr, &hints, &list);
    if (rc != 0 || list == nullptr) {
        nlprintf(1770, host, rc, gai_strerror(rc));
        TcpAbort(comm);
        return 0;
    }
    char text[ADDRESS_TEXT];
    bool ok = numericText(comm, list->ai_addr, list->ai_addrlen, text);
    freeaddrinfo(list);
    if (!ok)
        return 0;
    putText(buffer, text);
    return 1;
}

int portValue(Comm_p *comm, void *buffer) {
    std::memset(buffer, 0, PORT_TEXT);
    std::snprintf(static_cast<char *>(buffer), PORT_TEXT, "%u", (unsigned)comm->port);
    return 1;
}

// The socket calls of an object that was never opened are loaded here; the
// address queries of a socket need one in use.
void ensureCalls(Comm_p *comm) {
    if (!comm->socketFunctionsLoaded)
        psLoadSocketFunctions(comm);
}

bool haveSocket(const Comm_p *comm) {
    return (comm->useV4 || comm->useV6) && (comm->useV6 ? comm->sock6 : comm->sock) != -1;
}

int tlsInfo(Comm_p *comm, void *buffer) {
    auto *layer = static_cast<SSLsock *>(comm->tlsSocket);
    if (layer == nullptr)
        return 0;
    return layer->getConnInfo(static_cast<char *>(buffer));
}

// The value queries that differ between the methods, one set per method.
struct FamilyValues {
    int (*clientAddress)(Comm_p *comm, void *buffer);
    int (*peerAddress)(Comm_p *comm, void *buffer);
    int (*hostAddress)(Comm_p *comm, void *buffer);
    int (*addressFromSocket)(Comm_p *comm, void *buffer);
};

int v4ClientAddress(Comm_p *comm, void *buffer) {
    const char *client = infoOf(comm)->clientAddress;
    char text[ADDRESS_TEXT];
    if (client[0] == '\0') {
        putText(buffer, "");
    } else if (hostToDotted(comm, client, text)) {
        putText(buffer, text);
    } else {
        TRACE(TR_COMM, "TcpCSPmtGetClientAddress: Unable to resolve client address.\n");
        putText(buffer, "");
    }
    return 1;
}

// The dotted text of the socket's peer address, or of its own address when
// local is set (the peer must be there all the same).
int v4SocketAddress(Comm_p *comm, void *buffer, bool local) {
    sockaddr_in a;
    sockaddr_storage a6;
    socklen_t len = sizeof a;
    char text[ADDRESS_TEXT];
    if (!haveSocket(comm) || psTcpGetpeername(comm, &a, &len, &a6) != 0 ||
        (local && psTcpGetsockname(comm, &a, &len, &a6) != 0) ||
        comm->inetNtop(AF_INET, &a.sin_addr, text, sizeof text) == nullptr) {
        if (local)
            TRACE(TR_COMM, "TcpGetValue: Unable to retrive local ip address from socket.\n");
        return 0;
    }
    putText(buffer, text);
    return 1;
}

int v4PeerAddress(Comm_p *comm, void *buffer) {
    return v4SocketAddress(comm, buffer, false);
}

int v4HostAddress(Comm_p *comm, void *buffer) {
    char host[ADDRESS_TEXT];
    char text[ADDRESS_TEXT];
    heldText(buffer, host);
    if (isDotted(comm, host))
        return 1;
    if (hostToDotted(comm, host, text)) {
        putText(buffer, text);
        return 1;
    }
    TRACE(TR_COMM, "TcpCSPmtGetClientAddress: Unable to resolve client address.\n");
    static_cast<char *>(buffer)[0] = '\0';
    return 0;
}

int v4AddressFromSocket(Comm_p *comm, void *buffer) {
    char held[ADDRESS_TEXT];
    heldText(buffer, held);
    if (held[0] != '\0' && isDotted(comm, held))
        return 1;
    return v4SocketAddress(comm, buffer, true);
}

int v6ClientAddress(Comm_p *comm, void *buffer) {
    return v6HostAddress(comm, infoOf(comm)->clientAddress, buffer);
}

// The numeric text of the socket's peer address, or of its own address
// when local is set (the peer must be there all the same).
int v6SocketAddress(Comm_p *comm, void *buffer, bool local) {
    sockaddr_in a;
    sockaddr_storage a6;
    socklen_t len = sizeof a6;
    if (!haveSocket(comm) || psTcpGetpeername(comm, &a, &len, &a6) != 0) {
        TRACE(TR_COMM, "v6TcpGetValue: Unable to retrive peer ip address from socket.\n");
        return 0;
    }
    if (local && psTcpGetsockname(comm, &a, &len, &a6) != 0) {
        TRACE(TR_COMM, "v6TcpGetValue: Unable to retrive local ip address from socket.\n");
        return 0;
    }
    const sockaddr *addr =
        comm->useV6 ? reinterpret_cast<sockaddr *>(&a6) : reinterpret_cast<sockaddr *>(&a);
    char text[ADDRESS_TEXT];
    if (!numericText(comm, addr, len, text))
        return 0;
    putText(buffer, text);
    return 1;
}

int v6PeerAddress(Comm_p *comm, void *buffer) {
    return v6SocketAddress(comm, buffer, false);
}

int v6HostToAddress(Comm_p *comm, void *buffer) {
    char host[ADDRESS_TEXT];
    heldText(buffer, host);
    return v6HostAddress(comm, host, buffer);
}

int v6AddressFromSocket(Comm_p *comm, void *buffer) {
    return v6SocketAddress(comm, buffer, true);
}

constexpr FamilyValues kV4Values = {v4ClientAddress, v4PeerAddress, v4HostAddress,
                                    v4AddressFromSocket};
constexpr FamilyValues kV6Values = {v6ClientAddress, v6PeerAddress, v6HostToAddress,
                                    v6AddressFromSocket};

int getValue(Comm_p *comm, uint8_t id, void *buffer, const FamilyValues &family) {
    ensureCalls(comm);
    switch (id) {
    case TCP_CLIENT_IPADDRESS_STRING:
        return family.clientAddress(comm, buffer);
    case TCP_PORT_STRING:
        return portValue(comm, buffer);
    case COMM_ADDR_STRING:
        return family.peerAddress(comm, buffer);
    case TCP_HOST_TO_IPADDRESS_STRING:
        return family.hostAddress(comm, buffer);
    case TCP_IPADDRESS_STRING_FROM_SOCKET:
        return family.addressFromSocket(comm, buffer);
    case COMM_SSL_INFO_STRING:
        return tlsInfo(comm, buffer);
    default:
        return 0;
    }
}

} // namespace

int TcpGetValue(Comm_p *comm, uint8_t id, void *buffer) {
    return getValue(comm, id, buffer, kV4Values);
}

int v6TcpGetValue(Comm_p *comm, uint8_t id, void *buffer) {
    return getValue(comm, id, buffer, kV6Values);
}

void traceStructAddrInfo(const addrinfo *list) {
    if (!TR_COMM)
        return;
    for (const addrinfo *e = list; e != nullptr; e = e->ai_next) {
        char flags[64] = "";
        if (e->ai_flags & AI_PASSIVE)
            StrCat(flags, "AI_PASSIVE ");
        if (e->ai_flags & AI_CANONNAME)
            StrCat(flags, "AI_CANONNAME ");
        if (e->ai_flags & AI_NUMERICHOST)
            StrCat(flags, "AI_NUMERICHOST ");
        const char *family = e->ai_family == PF_UNSPEC  ? "PF_UNSPEC"
                             : e->ai_family == PF_INET  ? "PF_INET"
                             : e->ai_family == PF_INET6 ? "PF_INET6"
                                                        : "unknown";
        char address[ADDRESS_TEXT] = "";
        if (e->ai_addr)
            getnameinfo(e->ai_addr, e->ai_addrlen, address, sizeof address, nullptr, 0,
                        NI_NUMERICHOST);
        TRACE(TR_COMM,
              "addrinfo: flags(%s) family(%s) socktype(%d) protocol(%d) addrlen(%u) "
              "canonname(%s) address(%s)\n",
              flags, family, e->ai_socktype, e->ai_protocol, (unsigned)e->ai_addrlen,
              e->ai_canonname ? e->ai_canonname : "null", address);
        if (e->ai_next)
            TRACE(TR_COMM, "Next Addrinfo\n");
    }
}
