// Sign-on, the challenge exchange, password changes and the session
// services of a real session against the test peer over loopback.
#include "testing/peer/peer_signon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/code_set.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/loopback.h"
#include "testing/peer/peer_txn.h"
#include "transforms/crypto.h"
#include "verbs/session_service_verbs.h"
#include "verbs/signon_verbs.h"

using namespace vudpeer;

namespace {

// The client's half of the cipher work, done with the system's ciphers the
// way the authentication does it.
struct Cipher {
    // The tests pass type 1, which works with 8-byte keys, or type 2, whose session key is 16
    // bytes long.
    explicit Cipher(uint8_t type) {
        int rc = 0;
        c = new_Crypto(type, &rc);
    }
    ~Cipher() { delete_Crypto(c); }
    // The password is taken as given, so the caller must already have it in the form the server
    // hashes: upper case, and in EBCDIC when the server uses that character set. The key buffer is
    // 16 bytes for both cipher types.
    Bytes key(const std::string &password) {
        Bytes text(password.begin(), password.end()), k(16, 0);
        EXPECT_EQ(c->utEncKey(text.data(), unsigned(text.size()), k.data()), 0);
        return k;
    }
    // Takes the key by value because it is padded with zeros to 16 bytes: an 8-byte random half
    // gets eight zeros behind it. The output buffer is 32 bytes longer than the input to leave
    // room for growth, then cut to the length the cipher reports.
    Bytes run(bool encipher, Bytes key, Bytes in) {
        key.resize(16, 0);
        Bytes out(in.size() + 32);
        unsigned n = 0;
        EXPECT_EQ(c->cipherData(encipher ? CRYPTO_ENCRYPT : CRYPTO_DECRYPT, key.data(), in.data(),
                                unsigned(in.size()), out.data(), &n),
                  0);
        out.resize(n);
        return out;
    }
    Bytes random(size_t n) {
        Bytes b(n);
        c->utRand(b.data(), unsigned(n));
        return b;
    }
    Crypto *c = nullptr;
};

class PeerSignOn : public ::testing::Test {
protected:
    // The handlers keep using server after this, so a test may still change its fields:
    // server-wide settings before signOn, faults such as wrongProof even between two exchanges.
    void SetUp() override {
        mpPoolInit();
        setCapability(server.server.funcMap, 6);
        // With bit 26 the enhanced sign-on goes out as kSignOnEnhanced2; the TCP test at the end
        // leaves it out and gets kSignOnEnhanced.
        setCapability(server.server.funcMap, 26);
        server.nodePassword = "secret9";
        installSignOnHandlers(peer, server);
        txn = installTxnHandlers(peer);
        ASSERT_TRUE(peer.start());
        // The 3000 ms time-out turns a reply that fails to come into an error instead of a hang.
        fd = loopbackSocket(AF_INET, 3000, false);
        ASSERT_TRUE(loopbackConnect(fd, AF_INET, peer.port4()));
        link = new sessSocketLink(fd);
        session = new_SessionObject(nullptr, 0);
        ASSERT_NE(session, nullptr);
        // The session is made without options, so it is given its connection by hand. The link
        // stays the property of the fixture.
        session->sessSetVerbLink(link);
        session->sessSetString(5, "nodea");
    }
    // Runs even when an ASSERT in SetUp failed, hence the checks for a null session and an
    // unopened socket. The order matters: the session uses the link and the link uses the socket,
    // so they go in that order, and the peer stops last.
    void TearDown() override {
        if (session != nullptr) {
            sessClearSessKey(session);
            session->sessSetUint8(31, 1); // no SignOff
            delete_SessionObject(session);
        }
        delete link;
        if (fd >= 0)
            close(fd);
        peer.stop();
    }

    // Identify and sign on as a node.
    void signOn() {
        // An ASSERT in a helper only returns from the helper. Callers therefore wrap signOn in
        // ASSERT_NO_FATAL_FAILURE, or the test would go on with a half-open session.
        ASSERT_EQ(cuIdentify(session), 0);
        ASSERT_EQ(cuIdentifyResp(session), 0);
        ASSERT_EQ(cuSignOn(session), 0);
        // No reply is read between the two sign-on verbs, because the server holds its answer
        // until this one arrives. Both replies then follow, the enhanced one first.
        ASSERT_EQ(cuSignOnEnhanced(session), 0);
        ASSERT_EQ(cuSignOnEResp(session), 0);
        ASSERT_EQ(cuSignOnResp(session), 0);
    }

    // The single challenge exchange with password: 0 when the server proved
    // it knows the password, 137 when not; the AuthResult's result either
    // way is in *authRc.
    int challenge(const std::string &password, uint8_t type, int *authRc) {
        Cipher c(type);
        // Every part of the exchange is k bytes long, 8 for type 1, so the first message carries
        // 16 bytes of plain text.
        size_t k = Crypto::getKeySize(type);
        Bytes a = c.random(k), b = c.random(k), ab = a;
        ab.insert(ab.end(), b.begin(), b.end());
        // The first message is a followed by b under the password key. Only a server with the same
        // password can recover a, which is the key for the rest of the exchange.
        Bytes msg = c.run(true, c.key(password), ab);
        EXPECT_EQ(cuSignOnAuth(session, msg.data(), uint16_t(msg.size())), 0);
        uint8_t reply[64];
        // Goes in as the room in reply and comes back as the length received.
        uint16_t len = sizeof reply;
        EXPECT_EQ(cuGetSignOnAuth(session, reply, &len), 0);
        // The reply is enciphered under a and holds two parts: the server's copy of b, which
        // proves it read the first message, and its own challenge d.
        Bytes plain = c.run(false, a, Bytes(reply, reply + len));
        Bytes cPart(plain.begin(), plain.begin() + long(k)),
            d(plain.begin() + long(k), plain.begin() + long(2 * k));
        // Sending d back under a is the client's proof to the server.
        Bytes y = c.run(true, a, d);
        EXPECT_EQ(cuSignOnAuth(session, y.data(), uint16_t(y.size())), 0);
        // The server's verdict is fetched before the client compares b, so authRc is filled on
        // both outcomes and no unread reply is left for the next exchange.
        nfDate last{};
        *authRc = cuGetAuthResult(session, &last);
        if (cPart != b)
            return 137;
        // On success a becomes the session key, padded with zeros to the session's fixed key size.
        // A failed exchange returned above and leaves the key as it was.
        a.resize(SESS_KEY_SIZE, 0);
        sessSetSessKey(session, a.data());
        session->sessSetUint8(23, 1);
        return 0;
    }

    StoragePeer peer;
    SignOnServer server;
    // Shared with the transaction handlers: it records the transactions the peer saw and lets a
    // test choose the vote.
    std::shared_ptr<PeerTxnState> txn;
    int fd = -1;
    sessSocketLink *link = nullptr;
    Sess_o *session = nullptr;
};

TEST_F(PeerSignOn, SignOnChallengeAndPasswordChange) {
    // Makes the server ask for client information while identifying, which is why
    // kGetClientInfoResp stands between kIdentify and kSignOn in the record below.
    server.askClientInfo = true;
    server.compression = 1;
    ASSERT_NO_FATAL_FAILURE(signOn());
    EXPECT_STREQ(session->sessGetString(34), "PEERSRV");
    EXPECT_EQ(session->sessGetUint8(20), 1);
    EXPECT_EQ(session->sessGetUint8(16), 1);

    // The client information went out without the password: this is no
    // in-process session.
    SignOnServer::SessionRecord rec = server.record(1);
    ASSERT_EQ(rec.clientInfo.size(), 37u + 4692);
    EXPECT_EQ(rec.clientInfo[16], 0); // verifier length 0

    // The node's SignOn waited for the enhanced form, which the server
    // answered with both replies.
    std::vector<ReceivedVerb> got = peer.received();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(got[0].code, kIdentify);
    EXPECT_EQ(got[1].code, kGetClientInfoResp);
    EXPECT_EQ(got[2].code, kSignOn);
    EXPECT_EQ(got[3].code, kSignOnEnhanced2);

    int authRc = -1;
    // The server was given "secret9" but the key is made from the upper-case form, so the
    // lower-case text would fail here.
    ASSERT_EQ(challenge("SECRET9", 1, &authRc), 0);
    EXPECT_EQ(authRc, 0);
    // rec is a copy, so it has to be fetched again after each exchange to show the new state.
    rec = server.record(1);
    EXPECT_TRUE(rec.yTokenOk);
    Bytes key(SESS_KEY_SIZE);
    sessGetSessKey(session, key.data());
    // The session's key buffer is longer than a type 1 key; only its first 8 bytes are the agreed
    // half.
    key.resize(8);
    EXPECT_EQ(rec.sessionKey, key);

    // The peer deciphers both verifiers with the key it agreed on.
    session->sessSetPassword("secret9");
    char newPw[] = "better7";
    ASSERT_EQ(cuUpdVerifier(session, newPw), 0);
    rec = server.record(1);
    EXPECT_TRUE(rec.verUpdEnciphered);
    EXPECT_EQ(rec.oldVerifier, "SECRET9");
    EXPECT_EQ(rec.newVerifier, "BETTER7");
    // The change travels as a transaction of its own, with the update as its single verb.
    ASSERT_EQ(txn->transactions().size(), 1u);
    EXPECT_EQ(txn->transactions()[0].verbs.size(), 1u);
    EXPECT_EQ(txn->transactions()[0].verbs[0].code, kVerUpd);

    // An abort vote comes back as the server's reason.
    txn->setVote(2, 21);
    char again[] = "other1";
    EXPECT_EQ(cuUpdVerifier(session, again), 21);

    // After the aborted transaction the session must still be usable, with no stray reply in front
    // of the ping's answer.
    EXPECT_EQ(cuPing(session), 0);
}

TEST_F(PeerSignOn, AWrongPasswordFailsBothWays) {
    ASSERT_NO_FATAL_FAILURE(signOn());
    int authRc = -1;
    // With the wrong key the server recovers a different a, so its reply does not decipher to b,
    // and the client's answer to d is wrong as well. Each side finds the failure by itself.
    EXPECT_EQ(challenge("WRONG", 1, &authRc), 137);
    EXPECT_EQ(authRc, 137);
    EXPECT_FALSE(server.record(1).yTokenOk);

    // A server that answers with a wrong proof is found out by the client
    // even with the right password; the server's result says failed too.
    server.wrongProof = true;
    // Runs on the same connection as the failed exchange above, so a failure must not end the
    // session.
    EXPECT_EQ(challenge("SECRET9", 1, &authRc), 137);
    EXPECT_EQ(authRc, 137);
    EXPECT_TRUE(server.record(1).sessionKey.empty());
}

TEST_F(PeerSignOn, AesChallengeAndAdministrativeToken) {
    server.cipherType = 2;
    server.server.charSet = 22; // the password key is made from EBCDIC text
    server.server.name.clear();
    server.server.type.clear();
    ASSERT_NO_FATAL_FAILURE(signOn());
    // This 2 agrees with server.cipherType and with the type given to challenge below.
    session->sessSetUint8(79, 2);
    std::string pw = "SECRET9";
    // The text is already upper case, as the table converts characters but does not fold them. The
    // cast to uint8_t keeps the index from going negative.
    for (char &ch : pw)
        ch = char(asciitoebcdic[uint8_t(ch)]);
    int authRc = -1;
    ASSERT_EQ(challenge(pw, 2, &authRc), 0);
    EXPECT_EQ(authRc, 0);
    EXPECT_EQ(server.record(1).sessionKey.size(), 16u);

    char token[] = "admintok";
    // Has to follow a successful challenge, since the token is enciphered under the key agreed
    // there.
    ASSERT_EQ(cuSignOnAsAdmin(session, const_cast<char *>("root1"), token, 1), 0);
    ASSERT_EQ(cuSignOnAsAdminResp(session), 0);
    SignOnServer::SessionRecord rec = server.record(1);
    // Name and token travel in the server's character set, the token
    // enciphered under the session key.
    auto ebcdic = [](std::string t) {
        for (char &ch : t)
            ch = char(asciitoebcdic[uint8_t(ch)]);
        return t;
    };
    // The name was passed as "root1" and arrives in upper case, while the token keeps its case.
    EXPECT_EQ(rec.adminName, ebcdic("ROOT1"));
    EXPECT_EQ(rec.adminToken, ebcdic("admintok"));
    EXPECT_EQ(session->sessGetUint16(49), 8);
}

TEST_F(PeerSignOn, DoubleChallengeWithUserAndNodeMessages) {
    server.userPassword = "userpw";
    ASSERT_NO_FATAL_FAILURE(signOn());
    Cipher c(1);
    Bytes a = c.random(8), b = c.random(8), ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    // Both messages carry the same two halves, each under its own password key, so a single a
    // opens both replies.
    Bytes node = c.run(true, c.key("SECRET9"), ab), user = c.run(true, c.key("USERPW"), ab);
    ASSERT_EQ(cuSignOnAuthEx(session, node.data(), uint16_t(node.size()), user.data(),
                             uint16_t(user.size())),
              0);
    uint8_t nb[64], ub[64];
    uint16_t nl = sizeof nb, ul = sizeof ub;
    ASSERT_EQ(cuGetSignOnAuthEx(session, nb, &nl, ub, &ul), 0);
    Bytes np = c.run(false, a, Bytes(nb, nb + nl)), up = c.run(false, a, Bytes(ub, ub + ul));
    EXPECT_EQ(Bytes(np.begin(), np.begin() + 8), b);
    EXPECT_EQ(Bytes(up.begin(), up.begin() + 8), b);
    // What follows the first 8 bytes is the server's challenge to the node, returned under a.
    Bytes yn = c.run(true, a, Bytes(np.begin() + 8, np.end()));
    // The user's Y token is spoilt: only the node authenticates.
    Bytes yu = c.run(true, a, Bytes(8, 0));
    ASSERT_EQ(
        cuSignOnAuthEx(session, yn.data(), uint16_t(yn.size()), yu.data(), uint16_t(yu.size())), 0);
    int n = -1, u = -1;
    // The call itself succeeds although the user was turned down; the verdicts are in n and u, so
    // a caller must look at both.
    EXPECT_EQ(cuGetAuthResultEx(session, &n, &u, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(u, 137);
}

TEST_F(PeerSignOn, SessionServices) {
    setCapability(server.server.funcMap, 46);
    server.dedupParms =
        SignOnServer::dedupBody(2, 1, 1, 0xFFFF, 1024, 2048, 65536, 1u << 30,
                                {10, 4096, 131072, 20, 8192, 262144}, {0x1FFFF, 0x3FFFF});
    server.stats = {1, 2, 0x100000000ull, 4};
    server.nodes = {{"NODEA", 1, "Linux86", "STANDARD", 3, 30, false},
                    {"NODEB", 1, "Linux86", "STANDARD", 5, 50, true}};
    ASSERT_NO_FATAL_FAILURE(signOn());

    ASSERT_EQ(cuSendDedupParmsQry(session), 0);
    ASSERT_EQ(cuGetDedupParmsQryResp(session), 0);
    // 10 opens the list of six values and 0x3FFFF closes the last list, so a field read at a wrong
    // offset shows at one end or the other.
    EXPECT_EQ(session->sessGetUint32(104), 10u);
    EXPECT_EQ(session->sessGetUint64(107), 0x3FFFFull);

    nfDate local{}, gmt{};
    ASSERT_EQ(cuGetServerTime(session, &local, &gmt), 0);
    EXPECT_EQ(memcmp(&local, server.serverTime.data(), 7), 0);

    ASSERT_EQ(cuGetStats(session), 0);
    uint64_t v[4] = {};
    ASSERT_EQ(cuGetStatsRespVerb(session, &v[0], &v[1], &v[2], &v[3]), 0);
    // 0x100000000 is one more than 32 bits can hold and would come out as 0 if a half were lost.
    EXPECT_EQ(v[2], 0x100000000ull);

    ASSERT_EQ(cuSendQryNodes(session, nullptr, 0), 0);
    char name[65], platform[17], domain[31];
    uint8_t type;
    uint32_t access, pswd;
    int locked;
    std::vector<std::string> names;
    int rc;
    // Each call yields one node; 121 marks the end of the list and is not a failure.
    while ((rc = cuGetQryNodesResp(session, name, &type, platform, domain, &access, &pswd,
                                   &locked)) == 0)
        names.push_back(name);
    EXPECT_EQ(rc, 121);
    EXPECT_EQ(names, (std::vector<std::string>{"NODEA", "NODEB"}));
    // NODEB, the last node, is the locked one, and the call that returned 121 must not have
    // changed the value.
    EXPECT_EQ(locked, 1);

    // The name is given in lower case and still selects NODEB alone.
    ASSERT_EQ(cuSendQryNodes(session, "nodeb", 1), 0);
    ASSERT_EQ(cuGetQryNodesResp(session, name, &type, platform, domain, &access, &pswd, &locked),
              0);
    EXPECT_STREQ(name, "NODEB");
    EXPECT_EQ(access, 5u);
    EXPECT_EQ(cuGetQryNodesResp(session, name, &type, platform, domain, &access, &pswd, &locked),
              121);
}

// The verbs of a server-initiated session, as the peer makes them, read
// by the client's checks.
TEST_F(PeerSignOn, ServerInitiatedSessionVerbs) {
    Bytes ping = SignOnServer::schedPing("NODEA");
    // The verb is handed over directly, without sign-on or network. Its node name must match the
    // session's, set to "nodea" in SetUp; NODEZ below is answered with 307.
    EXPECT_EQ(cuProcessSchedPing(session, ping.data()), 0);
    Bytes other = SignOnServer::schedPing("NODEZ");
    EXPECT_EQ(cuProcessSchedPing(session, other.data()), 307);
    // NewClientSession arrives as the server's answer here.
    peer.setReply(kPing, {SignOnServer::newClientSession()});
    // A bare ping built by hand in the session's own buffer: length 4, code 0x18, then the 0xA5
    // that ends a short header. It only serves to draw the scripted answer.
    uint8_t *verb = session->sessGetBufferP();
    verb[0] = 0;
    verb[1] = 4;
    verb[2] = 0x18;
    verb[3] = 0xA5;
    ASSERT_EQ(session->sessSendVerb(verb), 0);
    EXPECT_EQ(cuGetNewClientSession(session), 0);
}

// The whole sign-on over the TCP/IP method of a session made from its
// options, the way a program reaches the server.
TEST(PeerSignOnTcp, SignOnOverTheTcpMethod) {
    mpPoolInit();
    // Fills the table of communication methods, which has to be done before a session is made from
    // options.
    commInitGlobalFuncTable();
    StoragePeer peer;
    SignOnServer server;
    setCapability(server.server.funcMap, 6);
    server.nodePassword = "tcppw";
    installSignOnHandlers(peer, server);
    ASSERT_TRUE(peer.start());
    clientOptions *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    opts->tcpport = peer.port4();
    opts->tcpclientport = 0;
    opts->tcpnodelay = 1;
    opts->tcpbuffsize = 32768;
    std::snprintf(opts->tcpserveraddress, sizeof opts->tcpserveraddress, "127.0.0.1");
    Sess_o *s = new_SessionObject(opts, 1);
    ASSERT_NE(s, nullptr);
    s->sessFillSCBstartUp("127.0.0.1", 0, "NODET", 1, 0, "AMENG", nullptr);
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);

    // The same order of calls as signOn in the fixture, but with EXPECT, so that a failure still
    // reaches the close and the clean-up.
    EXPECT_EQ(cuIdentify(s), 0);
    EXPECT_EQ(cuIdentifyResp(s), 0);
    EXPECT_STREQ(s->sessGetString(34), "PEERSRV");
    EXPECT_EQ(cuSignOn(s), 0);
    // Without capability 26 the enhanced sign-on is the first form.
    EXPECT_EQ(cuSignOnEnhanced(s), 0);
    EXPECT_EQ(cuSignOnEResp(s), 0);
    EXPECT_EQ(cuSignOnResp(s), 0);
    EXPECT_EQ(cuPing(s), 0);
    EXPECT_EQ(s->sessClose(), 0);

    // SignOff gets no reply, so the client can be done before the peer has read it; without the
    // wait the record might hold only four verbs.
    ASSERT_TRUE(peer.waitForVerbs(5, std::chrono::seconds(2)));
    std::vector<ReceivedVerb> got = peer.received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0].code, kIdentify);
    EXPECT_EQ(got[1].code, kSignOn);
    EXPECT_EQ(got[2].code, kSignOnEnhanced);
    EXPECT_EQ(got[3].code, kPing);
    EXPECT_EQ(got.back().code, 0x14u); // SignOff
    EXPECT_TRUE(peer.protocolErrors().empty());
    // The options must outlive the session made from them, so they are deleted last.
    delete_SessionObject(s);
    peer.stop();
    commGlobalTerminate();
    // The table is shared by the whole process, so it is filled again for tests that run later.
    commInitGlobalFuncTable();
    delete opts;
}

} // namespace
