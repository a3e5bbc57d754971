// Sessions over the TCP/IP method to the storage-server test peer: the two
// loopback families (method 1 on 127.0.0.1, method 6 on ::1), a session
// object with options of its own that connect to the peer's port, and a
// parameterised test base that holds both.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>

#include "options/option_object.h"
#include "options/option_table.h"
#include "foundation/memory_pools.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "testing/peer/storage_peer.h"

namespace vudpeer {

struct TcpFamily {
    uint16_t method; // attribute 26
    const char *address;
    const char *name;
};

inline void PrintTo(const TcpFamily &f, std::ostream *os) {
    *os << f.name;
}

inline constexpr TcpFamily kTcpV4{1, "127.0.0.1", "IPv4"};
inline constexpr TcpFamily kTcpV6{6, "::1", "IPv6"};

// Options of a backup client that dials port at the family's address with
// no client port and no delay; the caller deletes them after the session.
inline clientOptions *peerTcpOptions(const TcpFamily &f, int port) {
    auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    opts->tcpport = port;
    opts->tcpclientport = 0;
    opts->tcpnodelay = 1;
    opts->tcpbuffsize = 32768;
    std::snprintf(opts->tcpserveraddress, sizeof opts->tcpserveraddress, "%s", f.address);
    return opts;
}

// A server session of node NODE1 over those options, bound to the family's
// method and address but not yet initialised; null when it cannot be made.
inline Sess_o *peerTcpSession(clientOptions *opts, const TcpFamily &f) {
    Sess_o *s = new_SessionObject(opts, 1);
    if (s != nullptr)
        s->sessFillSCBstartUp(f.address, 0, "NODE1", f.method, 0, "AMENG", nullptr);
    return s;
}

// A test of a session to the peer for each family: SetUp starts the peer
// and makes the session (skipped where the machine has no ::1); TearDown
// deletes it, stops the peer and resets the method table.
class PeerTcpSessionTest : public ::testing::TestWithParam<TcpFamily> {
protected:
    void SetUp() override {
        mpPoolInit();
        commInitGlobalFuncTable();
        ASSERT_TRUE(peer.start());
        int port = GetParam().method == 6 ? peer.port6() : peer.port4();
        if (port == 0)
            GTEST_SKIP() << "the test peer has no ::1 listener on this machine";
        opts = peerTcpOptions(GetParam(), port);
        s = peerTcpSession(opts, GetParam());
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        if (s != nullptr)
            delete_SessionObject(s);
        peer.stop();
        commGlobalTerminate();
        commInitGlobalFuncTable();
        delete opts;
    }

    StoragePeer peer;
    clientOptions *opts = nullptr;
    Sess_o *s = nullptr;
};

} // namespace vudpeer
