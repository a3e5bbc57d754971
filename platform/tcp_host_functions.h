// Host-name resolution and the IPv6-only option of a connection's socket,
// placed in the connection's socket-call table.
#pragma once

#include "session/comm_object.h"

// Sets IPV6_V6ONLY to 1 through the connection's socket-option wrapper;
// returns its result.
int psTcpSetSockOptV6ONLY(Comm_p *c);

// Resolves the host name and copies its first IPv4 address to *address;
// 0, or -1 when the name cannot be resolved.
int psTcpGethostbyname(Comm_p *c, const char *name, in_addr *address);
