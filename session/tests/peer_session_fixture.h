// Shared part of the session tests against the storage-server test peer:
// a session of a fresh option object that reaches the peer over the TCP/IP
// method (method 1), a verb sent from the session's buffer, and the count
// of SignOff verbs the peer received on one of its sessions.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/storage_peer.h"

namespace sesstest {

using vudpeer::Bytes;

// A base of the fixtures: they start the peer, then call openPeerSession;
// TearDown calls closePeerSession.
class PeerSession {
protected:
    // The options name the peer's IPv4 port at address; ssl sets the SSL
    // option.
    void openPeerSession(const char *address, bool ssl) {
        mpPoolInit();
        commInitGlobalFuncTable();
        options = new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        ASSERT_EQ(options->constructed, 1);
        options->commmethod = 1;
        if (ssl)
            options->ssl = 1;
        options->tcpport = peer.port4();
        std::snprintf(options->tcpserveraddress, sizeof options->tcpserveraddress, "%s", address);
        s = new_SessionObject(options, 1);
        ASSERT_NE(s, nullptr);
        s->sessSetUint16(26, 1);
    }
    // Ends the session, the peer and the TCP method (which also closes the
    // TLS environment).
    void closePeerSession() {
        if (s)
            delete_SessionObject(s);
        s = nullptr;
        peer.stop();
        delete options;
        options = nullptr;
        commGlobalTerminate();
        commInitGlobalFuncTable();
    }
    // Sends a short verb with body from the session's buffer.
    int send(uint8_t code, const Bytes &body) {
        uint8_t *b = s->sessGetBufferP();
        if (b == nullptr)
            return -1;
        uint16_t length = static_cast<uint16_t>(VERB_SHORT_HEADER + body.size());
        verbSetShortHeader(b, code, length);
        if (!body.empty())
            std::memcpy(b + VERB_SHORT_HEADER, body.data(), body.size());
        return s->sessSendVerb(b);
    }
    // Scripts the peer: verb 0x1D is answered by reply, verb 0x2D by a
    // reply of 500 bytes that the peer drops half-way.
    void scriptReplyAndDrop(const Bytes &reply) {
        peer.setReply(0x1D, {reply});
        peer.setReply(0x2D, {vudpeer::frameVerb(0x2E, Bytes(500, 1))});
        peer.setMisbehaviour(0x2D, vudpeer::Misbehaviour::Drop);
    }
    // On a session just opened (the peer's first): a verb 0x1D {1, 2, 3}
    // goes out framed, reply comes back, and the close sends exactly one
    // SignOff.  Call under ASSERT_NO_FATAL_FAILURE.
    void verbReplyAndSignOff(const Bytes &reply) {
        using namespace std::chrono_literals;
        ASSERT_EQ(send(0x1D, {1, 2, 3}), 0);
        uint8_t *verb = nullptr;
        ASSERT_EQ(s->sessRecvVerb(&verb), 0);
        EXPECT_EQ(Bytes(verb, verb + reply.size()), reply);
        EXPECT_EQ(s->sessClose(), 0);
        ASSERT_TRUE(peer.waitForVerbs(2, 2s));
        EXPECT_EQ(signOffs(1), 1u);
        EXPECT_EQ(peer.received()[0].bytes, (Bytes{0x00, 0x07, 0x1D, 0xA5, 1, 2, 3}));
    }
    // The SignOff verbs the peer received on its session number session.
    size_t signOffs(int session) {
        size_t n = 0;
        for (const auto &v : peer.received())
            if (v.session == session && v.code == VERB_SIGN_OFF)
                ++n;
        return n;
    }

    vudpeer::StoragePeer peer;
    clientOptions *options = nullptr;
    Sess_o *s = nullptr;
};

} // namespace sesstest
