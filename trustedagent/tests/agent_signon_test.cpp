// End to end: root stores the node's password; an ordinary user's client
// with PASSWORDACCESS GENERATE (options from the installed system options
// file) signs on to the test peer on loopback through the installed
// set-user-id agent ('A' enciphers the challenge under the password key, 'B'
// deciphers it back), and renews its password through 'C' and the session's
// expired-password callback: a change the peer refuses leaves the old
// password stored, an accepted one stores the new one, with which the client
// then signs on again.
//
// The session's own logon is not wired to these callbacks yet; the
// session's negotiate callback here is the test's, which runs the sign-on
// verbs and the challenge exchange over the session's cipher callbacks.
#include "trustedagent/tests/installed_agent.h"

#include "foundation/guarded_memory.h"
#include "foundation/strings.h"
#include "options/global_options.h"
#include "options/option_files.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "session/comm_method.h"
#include "session/open_session.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "testing/forked_child.h"
#include "testing/setid_child.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "verbs/signon_verbs.h"

using namespace tatest;
using namespace vudpeer;

namespace {

constexpr uint8_t DES = 1;
constexpr uint8_t ATTR_CRYPTO_TYPE = 79;
constexpr uint8_t ATTR_SESSION_KEY = 23;

// The session's negotiation: Identify, the enhanced sign-on, and the
// challenge exchange, whose password work goes through the session's cipher
// callbacks (the trusted agent's).
int negotiateThroughAgent(Sess_o *s) {
    CHILD_CHECK(cuIdentify(s) == 0 && cuIdentifyResp(s) == 0);
    CHILD_CHECK(cuSignOn(s) == 0 && cuSignOnEnhanced(s) == 0);
    CHILD_CHECK(cuSignOnEResp(s) == 0 && cuSignOnResp(s) == 0);
    size_t k = peerKeySize(DES);
    Bytes a = peerRandom(k), b = peerRandom(k), ab = a;
    ab.insert(ab.end(), b.begin(), b.end());

    // E_pw(A || B) from the agent ('A'), and back again ('B').
    uint8_t msg[64], back[64];
    uint32_t msgLen = sizeof msg, backLen = sizeof back;
    CHILD_CHECK(s->callbacks.encrypt(s, ab.data(), uint32_t(ab.size()), msg, &msgLen, 0, nullptr) == 0);
    CHILD_CHECK(msgLen == ab.size());
    CHILD_CHECK(s->callbacks.decrypt(s, msg, msgLen, back, &backLen, 0, nullptr) == 0);
    CHILD_CHECK(Bytes(back, back + backLen) == ab);

    CHILD_CHECK(cuSignOnAuth(s, msg, uint16_t(msgLen)) == 0);
    uint8_t reply[64];
    uint16_t len = sizeof reply;
    CHILD_CHECK(cuGetSignOnAuth(s, reply, &len) == 0);
    Bytes plain, y;
    CHILD_CHECK(peerCipher(DES, false, a, Bytes(reply, reply + len), plain) && plain.size() >= 2 * k);
    // The server proved that it knows the password: C is our B.
    CHILD_CHECK(Bytes(plain.begin(), plain.begin() + long(k)) == b);
    CHILD_CHECK(peerCipher(DES, true, a, Bytes(plain.begin() + long(k), plain.begin() + long(2 * k)), y));
    CHILD_CHECK(cuSignOnAuth(s, y.data(), uint16_t(y.size())) == 0);
    nfDate last{};
    int rc = cuGetAuthResult(s, &last);
    if (rc != 0)
        return rc;
    a.resize(SESS_KEY_SIZE, 0);
    sessSetSessKey(s, a.data());
    s->sessSetUint8(ATTR_SESSION_KEY, 1);
    return 0;
}

// The client, as the test's user.  It tells the parent 'S' after the first
// sign-on, 'r' after the refused and 'R' after the accepted renewal, 'N'
// after signing on with the new password; before each renewal and the last
// sign-on it waits for the parent's 'g'.
int client(int fromParent, int toParent, uid_t uid, gid_t gid, int port) {
    CHILD_CHECK(vudtest::becomeUser(uid, gid));
    // The client itself cannot read the password file.
    CHILD_CHECK(open(PSWD_FILE, O_RDONLY) < 0 && errno == EACCES);
    commInitGlobalFuncTable();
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
    // The peer's ephemeral port lies above what TCPPORT accepts.
    opts->tcpport = port;

    Sess_o *s = new_SessionObject(opts, 1);
    CHILD_CHECK(s != nullptr && s->pswdFI != nullptr && s->needAgent == 1);
    CHILD_CHECK(s->callbacks.encrypt == taPswdEncrypt && s->callbacks.expiredGenerate == taPswdExpGenerate);
    s->callbacks.negotiate = negotiateThroughAgent;
    s->sessSetUint8(ATTR_CRYPTO_TYPE, DES);
    s->sessFillSCBstartUp(opts->tcpserveraddress, 0, opts->nodename, 1, 0, "AMENG", nullptr);
    CHILD_CHECK(s->sessInit() == 0);

    auto waitGo = [&] {
        char c = 0;
        return read(fromParent, &c, 1) == 1 && c == 'g';
    };
    CHILD_CHECK(OpenSess(s) == 0);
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
    CHILD_CHECK(OpenSess(s) == 0);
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
    SignOnServer server;
    setCapability(server.server.funcMap, 6);
    setCapability(server.server.funcMap, 26);
    server.nodePassword = NODE_PASSWORD;
    server.cipherType = DES;
    StoragePeer peer;
    installSignOnHandlers(peer, server);
    std::shared_ptr<PeerTxnState> txn = installTxnHandlers(peer);
    ASSERT_TRUE(peer.start());

    vudtest::Child child;
    uid_t u = uid;
    gid_t g = gid;
    int port = peer.port4();
    ASSERT_NO_FATAL_FAILURE(
        child.start([u, g, port](int in, int out) { return client(in, out, u, g, port); }));

    // Signed on through the agent: the peer checked the client's answer.
    ASSERT_EQ('S', child.receive(20000)) << "client: " << child.finish();
    EXPECT_TRUE(server.record(1).yTokenOk);
    EXPECT_EQ(8u, server.record(1).sessionKey.size());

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
    server.nodePassword = accepted.newVerifier;
    child.send('g');
    ASSERT_EQ('N', child.receive(20000)) << "client: " << child.finish();
    EXPECT_TRUE(server.record(4).yTokenOk);
    EXPECT_EQ(0, child.finish());
    EXPECT_TRUE(peer.protocolErrors().empty());
    peer.stop();
}

} // namespace
