// A session of node NODE1 connected over loopback to the storage-server
// test peer with the transaction and file-space handlers, for the tests of
// the server file-space table, its loads, registration and renaming.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "fileio/corr_table.h"
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/threads.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace fstest {

using vudpeer::Bytes;

// Sets the server functions of the session.
inline void giveFunctions(Sess_o *session, std::initializer_list<int> bits) {
    uint8_t map[16] = {};
    for (int b : bits)
        map[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    session->sessCopyFuncMap(map);
}

inline vudpeer::Date7 date7(int year, int month, int day) {
    return {uint8_t(year >> 8), uint8_t(year), uint8_t(month), uint8_t(day), 0, 0, 0};
}

class FsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        psSetThreadMode(1);
        ASSERT_TRUE(server.start());
        txn = vudpeer::installTxnHandlers(server);
        store = std::make_shared<vudpeer::PeerFileSpaceStore>();
        vudpeer::installFileSpaceHandlers(server, txn, store);
        fd = vudpeer::loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vudpeer::loopbackConnect(fd, AF_INET, server.port4()));
        link = std::make_unique<sessSocketLink>(fd);
        opts = std::make_unique<clientOptions>(ctCLBackup, optionTable, 999, optSharedOptionTable);
        session = new_SessionObject(opts.get(), 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(link.get());
        session->sessSetString(5, "NODE1");
        session->sessSetString(7, "Linux86");
        giveFunctions(session, {19, 37});
    }
    void TearDown() override {
        if (session != nullptr) {
            session->sessSetVerbLink(nullptr);
            delete_SessionObject(session);
        }
        if (fd >= 0)
            close(fd);
        server.stop();
    }
    // The codes of the verbs the peer received, in order.
    std::vector<uint32_t> codes() const {
        std::vector<uint32_t> out;
        for (const auto &r : server.received())
            out.push_back(r.code);
        return out;
    }
    // The verbs of one code the peer received.
    std::vector<Bytes> verbsOf(uint32_t code) const {
        std::vector<Bytes> out;
        for (const auto &r : server.received())
            if (r.code == code)
                out.push_back(r.bytes);
        return out;
    }

    vudpeer::StoragePeer server;
    std::shared_ptr<vudpeer::PeerTxnState> txn;
    std::shared_ptr<vudpeer::PeerFileSpaceStore> store;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    std::unique_ptr<clientOptions> opts;
    Sess_o *session = nullptr;
};

} // namespace fstest
