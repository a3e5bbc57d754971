// End to end: root stores the node's password; an ordinary user's client
// with PASSWORDACCESS GENERATE (options from the installed system options
// file) signs on to the test peer on loopback with the session's own Logon,
// whose challenge goes through the installed set-user-id agent ('A'
// enciphers it under the password key), and renews its password through 'C'
// and the session's expired-password callback: a change the peer refuses
// leaves the old password stored, an accepted one stores the new one, with
// which the client then signs on again.  Logon of a node whose password has
// expired renews it through the agent on its own.  The client never holds
// the password and is never asked for it.
#include "trustedagent/tests/installed_agent.h"

#include <algorithm>

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "session/comm_method.h"
#include "session/authenticate.h"
#include "session/logon.h"
#include "session/open_session.h"
#include "session/session_control.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "testing/forked_child.h"
#include "testing/setid_child.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "verbs/signon_verbs.h"

using namespace tatest;
using namespace vudpeer;

namespace {

constexpr uint8_t DES = 1;
constexpr uint8_t AES = 2;
constexpr uint8_t ATTR_CRYPTO_TYPE = 79;
constexpr uint8_t ATTR_SESSION_KEY = 23;
constexpr uint8_t ATTR_VERDICT = 56;

// The client's console: every request is counted; a password prompt is
// refused, as from a client that has nobody to ask.
int loginRequests[16];
int console(uint16_t kind, loginStruct_t *) {
    if (kind < 16)
        loginRequests[kind]++;
    return kind == SC_LOGIN_PSWD_PROMPT ? 137 : 0;
}

// The identification always chooses DES for the sign-on; a session under
// AES (the cipher type set after identification) signs on with the
// session's own steps.
int negotiateUnderAes(Sess_o *s) {
    int rc = scIdentifyTheSession(s);
    if (rc != 0)
        return rc;
    s->sessSetUint8(ATTR_CRYPTO_TYPE, AES);
    if ((rc = scSetUpAuthentication(s)) != 0 || (rc = scSignOnTheSession(s)) != 0 ||
        (rc = scAuthenticateTheSession(s)) != 0)
        return rc;
    return scSetPassword(s);
}

// A session of the test's user over the installed system options, the
// peer's ephemeral port in place of TCPPORT (which cannot name it); 0, or
// 1 after a failed check.
int userSession(uid_t uid, gid_t gid, int port, Sess_o **session) {
    CHILD_CHECK(vudtest::becomeUser(uid, gid));
    // The client itself cannot read the password file.
    CHILD_CHECK(open(PSWD_FILE, O_RDONLY) < 0 && errno == EACCES);
    commInitGlobalFuncTable();
    scSetLoginCallback(console);
    // The program lives in the installation directory, beside the agent.
    dsGetSystemInfo()->programDir = StrDup((std::string(INSTALL_DIR) + "/").c_str());

    auto *opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    CHILD_CHECK(opts->constructed == 1);
    optEnvVarInit(opts);
    optError *err = new_optError();
    char path[OPTF_PATH_SIZE] = "";
    int optRc = optProcessOptions(opts, optStoreSysFile, path, OPT_SRC_FILE, err, 0);
    if (optRc != 0)
        fprintf(stderr, "system options %s: rc %d, line %u '%s'\n", err->fileName, optRc,
                err->lineNumber, err->lineText);
    CHILD_CHECK(optRc == 0);
    CHILD_CHECK(optPostProcessOptions(opts, err) == 0);
    delete_optError(err);
    optionsP = opts;
    CHILD_CHECK(opts->passwordaccess == 1 && StrCmp(opts->nodename, NODE) == 0);
    opts->tcpport = port;

    Sess_o *s = new_SessionObject(opts, 1);
    CHILD_CHECK(s != nullptr && s->pswdFI != nullptr && s->needAgent == 1);
    CHILD_CHECK(s->callbacks.encrypt == taPswdEncrypt && s->callbacks.decrypt == taPswdDecrypt &&
                s->callbacks.expiredGenerate == taPswdExpGenerate &&
                s->callbacks.negotiate == NegotiateSession);
    *session = s;
    return 0;
}

// Signed on and authenticated, without a password in the client.
bool signedOnWithoutPassword(Sess_o *s, uint8_t cipherType) {
    return s->state == sSignedOn && s->sessGetUint8(ATTR_SESSION_KEY) == 1 &&
           s->sessGetUint8(ATTR_VERDICT) == 1 && s->sessGetUint8(ATTR_CRYPTO_TYPE) == cipherType &&
           s->password[0] == '\0' && loginRequests[SC_LOGIN_PSWD_PROMPT] == 0;
}

// The client, as the test's user.  It tells the parent 'S' after the first
// sign-on, 'r' after the refused and 'R' after the accepted renewal, 'N'
// after signing on with the new password; before each renewal and the last
// sign-on it waits for the parent's 'g'.
int client(int fromParent, int toParent, uid_t uid, gid_t gid, int port, uint8_t cipherType) {
    Sess_o *s = nullptr;
    if (userSession(uid, gid, port, &s) != 0)
        return 1;
    if (cipherType == AES)
        s->callbacks.negotiate = negotiateUnderAes;

    auto waitGo = [&] {
        char c = 0;
        return read(fromParent, &c, 1) == 1 && c == 'g';
    };
    CHILD_CHECK(Logon(s) == 0);
    CHILD_CHECK(signedOnWithoutPassword(s, cipherType));
    s->sessClose();
    vudtest::tell(toParent, 'S');

    CHILD_CHECK(waitGo());
    int rc = taPswdExpGenerate(s);
    CHILD_CHECK(rc == 21); // the peer's abort reason
    s->sessClose();
    vudtest::tell(toParent, 'r');

    CHILD_CHECK(waitGo());
    CHILD_CHECK(taPswdExpGenerate(s) == 0);
    s->sessClose();
    vudtest::tell(toParent, 'R');

    CHILD_CHECK(waitGo());
    CHILD_CHECK(Logon(s) == 0);
    CHILD_CHECK(signedOnWithoutPassword(s, cipherType));
    s->sessClose();
    // Every agent has been waited for.
    int status;
    CHILD_CHECK(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
    vudtest::tell(toParent, 'N');
    delete_SessionObject(s);
    return 0;
}

class AgentSignOn : public InstalledAgent {};

TEST_F(AgentSignOn, NonRootClientSignsOnAndRenewsItsPasswordThroughTheAgent) {
    RUN_IN_AGENT_NAMESPACE();
    // AES pads the 32 bytes of its challenge to 48: the agent's reply is
    // longer than what it was given.
    for (uint8_t cipherType : {DES, AES}) {
        SCOPED_TRACE(cipherType == DES ? "DES" : "AES");
        storeNodePassword(NODE_PASSWORD);
        SignOnServer server;
        setCapability(server.server.funcMap, 6);
        setCapability(server.server.funcMap, 26);
        server.nodePassword = NODE_PASSWORD;
        server.cipherType = cipherType;
        StoragePeer peer;
        installSignOnHandlers(peer, server);
        std::shared_ptr<PeerTxnState> txn = installTxnHandlers(peer);
        ASSERT_TRUE(peer.start());

        vudtest::Child child;
        uid_t u = uid;
        gid_t g = gid;
        int port = peer.port4();
        ASSERT_NO_FATAL_FAILURE(child.start([u, g, port, cipherType](int in, int out) {
            return client(in, out, u, g, port, cipherType);
        }));

        // Signed on through the agent: the peer checked the client's answer.
        ASSERT_EQ('S', child.receive(20000)) << "client: " << child.finish();
        EXPECT_TRUE(server.record(1).yTokenOk);
        EXPECT_EQ(peerKeySize(cipherType), server.record(1).sessionKey.size());

        // A renewal the server refuses leaves the old password.
        txn->setVote(2, 21);
        child.send('g');
        ASSERT_EQ('r', child.receive(20000)) << "client: " << child.finish();
        SignOnServer::SessionRecord refused = server.record(2);
        EXPECT_TRUE(refused.verUpdEnciphered);
        EXPECT_EQ(NODE_PASSWORD, refused.oldVerifier);
        EXPECT_EQ(63u, refused.newVerifier.size());
        EXPECT_EQ(NODE_PASSWORD, storedPassword());

        // An accepted one stores exactly what the server was sent.
        txn->setVote(1, 0);
        child.send('g');
        ASSERT_EQ('R', child.receive(20000)) << "client: " << child.finish();
        SignOnServer::SessionRecord accepted = server.record(3);
        EXPECT_EQ(NODE_PASSWORD, accepted.oldVerifier);
        ASSERT_EQ(63u, accepted.newVerifier.size());
        EXPECT_NE(refused.newVerifier, accepted.newVerifier);
        EXPECT_EQ(accepted.newVerifier, storedPassword());
        struct stat st;
        ASSERT_EQ(0, stat(PSWD_FILE, &st));
        EXPECT_EQ(0u, st.st_uid);
        EXPECT_EQ(0u, st.st_gid);
        EXPECT_EQ(0600u, st.st_mode & 07777);

        // The server now knows the new password; so does the agent.
        server.setNodePassword(accepted.newVerifier);
        child.send('g');
        ASSERT_EQ('N', child.receive(20000)) << "client: " << child.finish();
        EXPECT_TRUE(server.record(4).yTokenOk);
        EXPECT_EQ(0, child.finish());
        EXPECT_TRUE(peer.protocolErrors().empty());
        peer.stop();
    }
}

// A node whose password has expired: Logon has the agent generate a new
// one, the server takes it on an update session, the agent stores it, and
// the sign-on that follows proves it.
TEST_F(AgentSignOn, LogonRenewsAnExpiredPasswordThroughTheAgent) {
    RUN_IN_AGENT_NAMESPACE();
    SignOnServer server;
    setCapability(server.server.funcMap, 6);
    StoragePeer peer;
    installSignOnHandlers(peer, server);
    std::shared_ptr<PeerTxnState> txn = installTxnHandlers(peer);
    LogonServer logon(server);
    logon.install(peer, *txn);
    logon.setAccount(NODE, {NODE_PASSWORD, true, false});
    ASSERT_TRUE(peer.start());

    uid_t u = uid;
    gid_t g = gid;
    int port = peer.port4();
    vudtest::Child child;
    ASSERT_NO_FATAL_FAILURE(child.start([u, g, port](int, int) {
        Sess_o *s = nullptr;
        if (userSession(u, g, port, &s) != 0)
            return 1;
        CHILD_CHECK(Logon(s) == 0);
        CHILD_CHECK(signedOnWithoutPassword(s, DES));
        CHILD_CHECK(loginRequests[SC_LOGIN_PSWD_EXPIRED] == 0);
        s->sessClose();
        int status;
        CHILD_CHECK(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
        delete_SessionObject(s);
        return 0;
    }));
    EXPECT_EQ(0, child.finish());

    PeerAccount account = logon.account(NODE);
    EXPECT_FALSE(account.expired);
    EXPECT_EQ(1, logon.passwordChanges());
    EXPECT_EQ(3, logon.lastSessionType(2)); // the update
    EXPECT_EQ(63u, account.password.size());
    EXPECT_EQ(account.password, storedPassword());
    EXPECT_TRUE(server.record(3).yTokenOk);
    EXPECT_TRUE(peer.protocolErrors().empty());
    peer.stop();
}

// The agent's enciphering replies carry the cipher's length, within the
// room the caller gives: 16 and 32 bytes keep their length under DES and
// grow to the next block under AES, and decipher back; 64 bytes under AES
// come back as 80, more than 'B' takes (109 before the agent is asked).  A
// reply the room cannot hold fails whole and leaves what lies beyond the
// room untouched.
TEST_F(AgentSignOn, CipherRepliesHaveTheCiphersLength) {
    RUN_IN_AGENT_NAMESPACE();
    uid_t u = uid;
    gid_t g = gid;
    vudtest::Child child;
    ASSERT_NO_FATAL_FAILURE(child.start([u, g](int, int) {
        CHILD_CHECK(vudtest::becomeUser(u, g));
        dsGetSystemInfo()->programDir = StrDup((std::string(INSTALL_DIR) + "/").c_str());
        std::string dir = std::string(PSWD_DIR) + "/";
        auto call = [&](bool encipher, uint8_t type, const Bytes &in, uint8_t *out,
                        uint32_t *len) {
            auto *f = encipher ? encryptNonRootBuffer : decryptNonRootBuffer;
            return f(type, ctCLBackup, INSTALL_DIR, dir.c_str(), SERVER, SERVER, PSWD_FILE,
                     REPOSITORY, "", NODE, 21, in.data(), uint32_t(in.size()), out, len, 0);
        };
        struct Case {
            uint8_t type;
            size_t length, enciphered;
        } cases[] = {{DES, 16, 16}, {DES, 32, 32}, {AES, 16, 32}, {AES, 32, 48}, {AES, 64, 80}};
        for (const Case &c : cases) {
            Bytes data = peerRandom(c.length);
            uint8_t out[TA_REPLY_MAX + 8], back[TA_REPLY_MAX + 8];
            uint32_t len = TA_REPLY_MAX, backLen = TA_REPLY_MAX;
            CHILD_CHECK(call(true, c.type, data, out, &len) == 0);
            CHILD_CHECK(len == c.enciphered);
            Bytes key = peerPasswordKey(c.type, NODE_PASSWORD, 21), expected;
            CHILD_CHECK(peerCipher(c.type, true, key, data, expected));
            CHILD_CHECK(Bytes(out, out + len) == expected);
            int rc = call(false, c.type, Bytes(out, out + len), back, &backLen);
            if (len > TA_DATA_MAX) {
                CHILD_CHECK(rc == 109);
                continue;
            }
            CHILD_CHECK(rc == 0 && Bytes(back, back + backLen) == data);

            // One byte less room than the result: a failure, nothing beyond.
            memset(out, 0xEE, sizeof out);
            len = uint32_t(c.enciphered - 1);
            int want = c.enciphered > c.length ? TA_RC_FAILED : 109;
            CHILD_CHECK(call(true, c.type, data, out, &len) == want);
            CHILD_CHECK(std::all_of(out, out + sizeof out, [](uint8_t b) { return b == 0xEE; }));
        }
        int status;
        CHILD_CHECK(waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD);
        return 0;
    }));
    EXPECT_EQ(0, child.finish());
}

} // namespace
