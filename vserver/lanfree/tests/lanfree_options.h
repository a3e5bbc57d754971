// The LAN-free options block the proxy tests hand the virtual server: the
// storage agent on the loopback address at agentPort, over TCP.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "vserver/core/virtual_server_cu.h"
#include "vserver/lanfree/lanfree_protocol.h"

inline std::vector<uint8_t> lanFreeOptionsFor(uint16_t agentPort) {
    std::vector<uint8_t> block(VS_LANFREE_OPTIONS_LEN, 0);
    uint32_t method = 1, port = agentPort, buff = 32768, nodelay = 1;
    memcpy(&block[LF_OPT_LANFREE_METHOD], &method, 4);
    memcpy(&block[LF_OPT_LANFREE_PORT], &port, 4);
    memcpy(&block[LF_OPT_TCP_BUFFSIZE], &buff, 4);
    memcpy(&block[LF_OPT_TCP_NODELAY], &nodelay, 4);
    strcpy(reinterpret_cast<char *>(&block[LF_OPT_LANFREE_ADDRESS]), "127.0.0.1");
    return block;
}
