// Host-name resolution and the IPv6-only option of a connection's socket.
#include "platform/tcp_host_functions.h"

#include <cstring>

#include "messages/trace.h"
#include "platform/sockets.h"

static const char trSrcFile[] = __FILE_NAME__;

int psTcpSetSockOptV6ONLY(Comm_p *c) {
    TRACE(TR_COMM, "psTcpSetSockOptV6ONLY(): Setting socket option IPV6_V6ONLY (%d) \n",
          IPV6_V6ONLY);
    int on = 1;
    tcpSetsockoptFn set = c->tcpSetsockopt ? c->tcpSetsockopt : psTcpSetsockopt;
    return set(c, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
}

int psTcpGethostbyname(Comm_p * /*c*/, const char *name, in_addr *address) {
    // The system's resolver keeps its answer in static storage; callers
    // resolve from one thread at a time.
    hostent *h = name ? gethostbyname(name) : nullptr;
    if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0])
        return -1;
    size_t n = (size_t)h->h_length < sizeof *address ? (size_t)h->h_length : sizeof *address;
    memset(address, 0, sizeof *address);
    memcpy(address, h->h_addr_list[0], n);
    return 0;
}
