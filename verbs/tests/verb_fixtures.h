// Fixtures of the verb tests: a session over canned replies, and a session
// connected over loopback to the storage-server test peer.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/memory_pools.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/verb_test_peer.h"

namespace verbtest {

using Bytes = std::vector<uint8_t>;

inline Bytes shortVerb(uint8_t code, const Bytes &body) {
    Bytes v(4 + body.size());
    v[0] = static_cast<uint8_t>(v.size() >> 8);
    v[1] = static_cast<uint8_t>(v.size());
    v[2] = code;
    v[3] = 0xA5;
    std::copy(body.begin(), body.end(), v.begin() + 4);
    return v;
}

// The bytes of a text, without terminator.
inline Bytes textBytes(const std::string &s) {
    return Bytes(s.begin(), s.end());
}

// The network attribute record of a Unix file of the client kind and size,
// as a server stores and returns it.
inline Bytes objInfo(uint8_t client, uint64_t size) {
    Attrib a{};
    a.os = ATTRIB_OS_UNIX;
    a.clientKind = client;
    a.objSize = size;
    a.attrFlags = 1;
    a.dep.version = ATTRIBDEP_VERSION_CURRENT;
    a.dep.inode = 5;
    Bytes out(NETATTRIB_MAX_LEN);
    out.resize(AttribToObjInfo(out.data(), &a));
    return out;
}

// A verb that is its short header alone.
inline Bytes headerOnly(uint32_t code) {
    return Bytes{0, 4, uint8_t(code), 0xA5};
}

// Sets the server functions of the session.
inline void giveFunctions(Sess_o *session, std::initializer_list<int> bits) {
    uint8_t map[16] = {};
    for (int b : bits)
        map[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    session->sessCopyFuncMap(map);
}

// A session whose verbs go to a VerbTestPeer, for fixtures of their own
// (open in SetUp, close in TearDown).
struct CannedSession {
    void openCanned() {
        mpPoolInit();
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(&peer);
    }
    void closeCanned() {
        if (session == nullptr)
            return;
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        session = nullptr;
    }

    Sess_o *session = nullptr;
    VerbTestPeer peer;
};

// A session whose verbs go to a VerbTestPeer.
class CannedFixture : public ::testing::Test, protected CannedSession {
protected:
    void SetUp() override { openCanned(); }
    void TearDown() override { closeCanned(); }
};

// A session whose builders are checked by the verb they send: a file spec
// "/fs1" "/home/user" "/f" of file space 9 (case-sensitive, as every file
// system here), node NODE1 on platform Linux86.
class BuilderFixture : public CannedFixture {
protected:
    void SetUp() override {
        CannedFixture::SetUp();
        spec = fmNewFileSpec("/fs1", "/home/user", "/f");
        ASSERT_NE(spec, nullptr);
        fmSetfsID(spec, 9);
        spec->bIsFSCaseSensitive = 1;
        session->sessSetString(5, "NODE1");
        session->sessSetString(7, "Linux86");
    }
    void TearDown() override {
        fmDeleteFileSpec(spec);
        CannedFixture::TearDown();
    }
    // The verb a builder sends, built into a buffer full of old bytes; empty
    // when it sent none.
    Bytes sendOne(const std::function<int()> &build, int expectRc = 0) {
        memset(session->sessGetBufferP(), 0xEE, 1024);
        size_t before = peer.sent.size();
        EXPECT_EQ(build(), expectRc);
        return peer.sent.size() == before + 1 ? peer.sent.back() : Bytes{};
    }
    fileSpec_t *spec = nullptr;
};

// A session connected to a StoragePeer with the transaction handlers.
class PeerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        ASSERT_TRUE(server.start());
        txn = vudpeer::installTxnHandlers(server);
        fd = vudpeer::loopbackSocket(AF_INET, 5000, true);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(vudpeer::loopbackConnect(fd, AF_INET, server.port4()));
        link = std::make_unique<sessSocketLink>(fd);
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        session->sessSetVerbLink(link.get());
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
    // The verbs the peer received, as bytes.
    std::vector<Bytes> receivedBytes() {
        std::vector<Bytes> out;
        for (const auto &r : server.received())
            out.push_back(r.bytes);
        return out;
    }

    vudpeer::StoragePeer server;
    std::shared_ptr<vudpeer::PeerTxnState> txn;
    int fd = -1;
    std::unique_ptr<sessSocketLink> link;
    Sess_o *session = nullptr;
};

} // namespace verbtest
