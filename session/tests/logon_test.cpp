// Signing on to the storage-server test peer over loopback TCP: the whole
// Logon with the challenge exchange, refusals and their codes, expired
// passwords renewed through the login callback or into the password file,
// and the fold of the server's double authentication result.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_sources.h"
#include "options/option_table.h"
#include "platform/system_info.h"
#include "session/authenticate.h"
#include "session/comm_method.h"
#include "session/logon.h"
#include "session/node_password.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/process_identity.h"
#include "session/session_control.h"
#include "session/session_object.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/verb_builder.h"
#include "testing/setid_child.h"
#include "verbs/signon_verbs.h"
#include "vserver/qz/qz_password.h"

using namespace vudpeer;
using sesstest::script;

namespace {

class Logon_ : public sesstest::LogonFixture {};

TEST_F(Logon_, RightPasswordSignsOnInOneRound) {
    Sess_o *s = newSession();
    ASSERT_EQ(0, Logon(s));
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(1, s->sessGetUint8(56));
    EXPECT_EQ(1, s->sessGetUint8(23));
    EXPECT_EQ(1, peer.sessionsAccepted());
    EXPECT_TRUE(server.record(1).yTokenOk);
    EXPECT_EQ(0, script.count(SC_LOGIN_PSWD_PROMPT));
    EXPECT_EQ(1, script.count(SC_LOGIN_SIGNON_OK));
    EXPECT_EQ(1, script.reasons(SC_REASON_SIGNON_START));
    // The session key both sides agreed carries the next secret.
    char fresh[] = "another";
    EXPECT_EQ(0, cuUpdVerifier(s, fresh));
    EXPECT_EQ("ANOTHER", logon.account("NODEA").password);
    delete_SessionObject(s);
}

// A wrong password fails the challenge; without a password file the
// password is asked for again before each of the three attempts, and a
// deduplication worker's session tries once.
TEST_F(Logon_, WrongPasswordFailsAfterItsAttempts) {
    struct Case {
        bool dedupWorker;
        int sessions;
    } cases[] = {{false, 3}, {true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.dedupWorker ? "deduplication worker" : "ordinary session");
        resetScript();
        int before = peer.sessionsAccepted();
        snprintf(options->password, sizeof options->password, "wrong");
        script.prompted = "wrong-again";
        Sess_o *s = newSession();
        s->sessSetBool(52, c.dedupWorker ? 1 : 0);
        EXPECT_EQ(137, Logon(s));
        EXPECT_NE(sSignedOn, s->state);
        EXPECT_EQ(0, s->sessGetUint8(56));
        EXPECT_EQ('\0', s->password[0]);
        EXPECT_EQ(c.sessions, peer.sessionsAccepted() - before);
        EXPECT_EQ(c.sessions - 1, script.count(SC_LOGIN_PSWD_PROMPT));
        EXPECT_EQ(c.sessions, script.reasons(SC_REASON_AUTH_FAILED));
        EXPECT_EQ(0, script.count(SC_LOGIN_SIGNON_OK));
        delete_SessionObject(s);
    }
}

TEST_F(Logon_, RightPasswordAtThePromptAfterAWrongOne) {
    snprintf(options->password, sizeof options->password, "wrong");
    script.prompted = "secret";
    Sess_o *s = newSession();
    EXPECT_EQ(0, Logon(s));
    EXPECT_EQ(2, peer.sessionsAccepted());
    EXPECT_EQ(1, script.count(SC_LOGIN_PSWD_PROMPT));
    EXPECT_EQ("NODEA", script.promptNames.at(0));
    delete_SessionObject(s);
}

// Refusals of the server come back with their codes and leave the session
// logged off.
TEST_F(Logon_, RefusalsComeBackWithTheirCodes) {
    struct Case {
        const char *what;
        PeerAccount account;
        bool known;
        int expected;
    } cases[] = {
        {"locked node", {"secret", false, true}, true, 61},
        {"unknown node, closed registration", {}, false, 53},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        resetScript();
        snprintf(options->nodename, sizeof options->nodename, "%s", c.known ? "NODEL" : "NODEX");
        if (c.known)
            logon.setAccount("NODEL", c.account);
        Sess_o *s = newSession();
        EXPECT_EQ(c.expected, Logon(s));
        EXPECT_EQ(sInit, s->state);
        EXPECT_EQ(0, script.count(SC_LOGIN_SIGNON_OK));
        EXPECT_EQ(0, script.count(SC_LOGIN_REGISTER));
        delete_SessionObject(s);
    }
}

// A server of open registration takes an unknown node with the password
// the registration dialog gives, and the node signs on with it; a process
// without the right to the password may not register.
TEST_F(Logon_, AnUnknownNodeRegistersWhereTheServerAllowsIt) {
    server.regMethod = 1;
    snprintf(options->nodename, sizeof options->nodename, "NEWNODE");
    script.registered = "fresh1";
    Sess_o *s = newSession();
    EXPECT_EQ(53, Logon(s));
    EXPECT_EQ(1, script.reasons(SC_REASON_NO_REGISTER));
    EXPECT_EQ(0, logon.registrations());
    delete_SessionObject(s);

    authorise(1);
    resetScript();
    script.registered = "fresh1";
    s = newSession();
    ASSERT_EQ(0, Logon(s));
    EXPECT_EQ(1, script.count(SC_LOGIN_REGISTER));
    EXPECT_EQ(1, logon.registrations());
    EXPECT_EQ("FRESH1", logon.account("NEWNODE").password);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(4, s->sessGetUint8(19));
    EXPECT_EQ(1, s->sessGetUint8(56));
    delete_SessionObject(s);
}

// The server's answer to the challenge must be a SignOnAuth whose message
// lies inside the verb; anything else is a protocol error, never a
// sign-on.
TEST_F(Logon_, ABadChallengeAnswerIsAProtocolError) {
    VerbBuilder outside(kSignOnAuth, 8);
    outside.u16(4, 100);
    outside.u16(6, 16);
    VerbBuilder tooLong(kSignOnAuth, 8);
    tooLong.var(4, Bytes(80, 7));
    struct Case {
        const char *what;
        Bytes reply;
    } cases[] = {
        {"another verb", frameVerb(kPing, {})},
        {"message outside the verb", outside.bytes()},
        {"message longer than a challenge", tooLong.bytes()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes reply = c.reply;
        peer.setHandler(kSignOnAuth, [reply](int, const ReceivedVerb &) {
            return std::vector<Bytes>{reply};
        });
        Sess_o *s = newSession();
        EXPECT_EQ(136, Logon(s));
        EXPECT_EQ(0, s->sessGetUint8(23));
        EXPECT_NE(sSignedOn, s->state);
        delete_SessionObject(s);
    }
}

TEST_F(Logon_, AServerWithoutAuthenticationIsTakenOnlyWhenTheOptionsAllowIt) {
    server.authentication = 0;
    Sess_o *s = newSession();
    EXPECT_EQ(137, Logon(s));
    EXPECT_EQ(0, s->sessGetUint8(23));
    EXPECT_NE(sSignedOn, s->state);
    delete_SessionObject(s);

    options->noAuthAllowed = 1;
    s = newSession();
    EXPECT_EQ(0, Logon(s));
    EXPECT_EQ(0, s->sessGetUint8(23));
    EXPECT_EQ(1, s->sessGetBool(67));
    delete_SessionObject(s);
}

// An expired password is renewed through the password-expired dialog: the
// update signs on as a node update (type 3) with the old password, the
// server takes the new one, and the final sign-on uses it.
TEST_F(Logon_, ExpiredPasswordIsRenewedThroughTheDialog) {
    authorise(1);
    logon.setAccount("NODEA", {"secret", true, false});
    script.expiredNew = "renewed1";
    Sess_o *s = newSession();
    ASSERT_EQ(0, Logon(s));
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(1, script.count(SC_LOGIN_PSWD_EXPIRED));
    EXPECT_EQ("NODEA", script.expiredNames.at(0));
    EXPECT_EQ(1, script.reasons(SC_REASON_PSWD_CHANGED));
    PeerAccount account = logon.account("NODEA");
    EXPECT_EQ("RENEWED1", account.password);
    EXPECT_FALSE(account.expired);
    EXPECT_EQ(3, peer.sessionsAccepted());
    EXPECT_EQ(3, logon.lastSessionType(2));
    EXPECT_EQ(4, s->sessGetUint8(19)); // the session type came back
    EXPECT_STREQ("RENEWED1", s->password);
    delete_SessionObject(s);
}

// A change that cannot be made (the dialog gave no new password) is
// reported, the session stays logged off and the expired password stays.
TEST_F(Logon_, ARefusedRenewalIsReported) {
    authorise(1);
    logon.setAccount("NODEA", {"secret", true, false});
    script.expiredNew = "";
    Sess_o *s = newSession();
    EXPECT_NE(0, Logon(s));
    EXPECT_EQ(1, script.reasons(SC_REASON_CHANGE_FAILED) + script.reasons(SC_REASON_BAD_PSWD));
    EXPECT_TRUE(logon.account("NODEA").expired);
    EXPECT_EQ(0, script.count(SC_LOGIN_SIGNON_OK));
    delete_SessionObject(s);
}

// With PASSWORDACCESS GENERATE the first sign-on asks once and stores the
// password; when it has expired, a generated password replaces it on the
// server and in the password file, without a dialog.
TEST_F(Logon_, ExpiredPasswordInThePasswordFileIsReplacedByAGeneratedOne) {
    authorise(1);
    options->passwordaccess = PSWD_ACCESS_GENERATE;
    options->password[0] = '\0';
    script.prompted = "secret";
    Sess_o *s = newSession();
    ASSERT_NE(nullptr, s->pswdFI);
    ASSERT_EQ(0, Logon(s));
    EXPECT_EQ(1, script.count(SC_LOGIN_PSWD_PROMPT));
    EXPECT_EQ("SECRET", storedPassword(s));
    delete_SessionObject(s);

    logon.setAccount("NODEA", {"secret", true, false});
    resetScript();
    s = newSession();
    ASSERT_EQ(0, Logon(s));
    EXPECT_EQ(0, script.count(SC_LOGIN_PSWD_PROMPT));
    EXPECT_EQ(0, script.count(SC_LOGIN_PSWD_EXPIRED));
    std::string stored = storedPassword(s);
    PeerAccount account = logon.account("NODEA");
    EXPECT_FALSE(account.expired);
    EXPECT_EQ(63u, stored.size());
    EXPECT_EQ(account.password, stored);
    delete_SessionObject(s);
}

// A user id equal to the node name signs on in the double form, both
// messages under the password typed: a match of either is enough, and
// AuthResultEx decides what the session is.  When only the user id proved
// its password (node 137, user 0: attribute 54 is 2) that password becomes
// the node's; a locked node (61) fails whatever the user's result.
TEST_F(Logon_, AUserIdSignOnInTheDoubleForm) {
    struct Case {
        const char *what;
        const char *typed;
        uint8_t nodeResult; // the peer's code when the node message proved
        int rc;
        uint8_t attr54;
        const char *nodePassword; // afterwards (as the peer keeps it)
    } cases[] = {
        {"the user's password", "adminpw", 1, 0, 2, "ADMINPW"},
        {"the node's password", "secret", 1, 0, 1, "secret"},
        {"a locked node", "secret", 4, 137, 0, "secret"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        authorise(1);
        setCapability(server.server.funcMap, 10);
        server.userPassword = "adminpw";
        server.nodeResult = c.nodeResult;
        logon.setAccount("NODEA", {"secret", false, false});
        snprintf(options->password, sizeof options->password, "%s", c.typed);
        Sess_o *s = newSession();
        s->sessSetBool(55, 1);
        s->sessSetString(57, "nodea");
        EXPECT_EQ(c.rc, Logon(s));
        EXPECT_EQ(3, s->sessGetUint8(53));
        EXPECT_EQ(c.attr54, s->sessGetUint8(54));
        if (c.attr54 == 1) {
            EXPECT_EQ(2, s->sessGetUint16(49));
        }
        EXPECT_EQ(c.nodePassword, logon.account("NODEA").password);
        delete_SessionObject(s);
    }
}

// A server whose proof is wrong fails the exchange after the client's
// answer went out, and the connection closes without talk.
TEST_F(Logon_, AWrongProofFailsAfterTheAnswer) {
    server.wrongProof = true;
    Sess_o *s = newSession();
    s->sessSetBool(52, 1); // one attempt
    EXPECT_EQ(137, Logon(s));
    EXPECT_EQ(1, s->sessGetUint8(31));
    size_t auths = 0, signOffs = 0;
    for (const ReceivedVerb &v : peer.received()) {
        auths += v.code == kSignOnAuth;
        signOffs += v.code == 0x14;
    }
    EXPECT_EQ(2u, auths);
    EXPECT_EQ(0u, signOffs);
    delete_SessionObject(s);
}

// LOCALBACKUPSET: the session is initialised but never signed on; a twin
// session signs on without the sign-on-succeeded report.
TEST_F(Logon_, SessionsThatSignOnQuietlyOrNotAtAll) {
    options->localbackupset = 1;
    Sess_o *s = newSession();
    EXPECT_EQ(0, Logon(s));
    EXPECT_EQ(sInit, s->state);
    EXPECT_EQ(0, peer.sessionsAccepted());
    delete_SessionObject(s);

    options->localbackupset = 0;
    s = newSession();
    s->sessSetBool(58, 1);
    EXPECT_EQ(0, Logon(s));
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(0, script.count(SC_LOGIN_SIGNON_OK));
    // This session owns its policy object although it played a twin.
    s->sessSetBool(58, 0);
    delete_SessionObject(s);
}

// The password command: a process without the right to the password is
// refused, a password of 64 characters never reaches the server, and a
// change goes to the server and signs the session on with it.
TEST_F(Logon_, NewPasswordChangesThePasswordOnTheServer) {
    Sess_o *s = newSession();
    char old[] = "secret", fresh[] = "changed2";
    EXPECT_EQ(137, NewPassword(s, old, fresh));
    EXPECT_EQ(1, script.reasons(SC_REASON_NO_CHANGE));
    EXPECT_EQ(0, peer.sessionsAccepted());

    authorise(1);
    std::string tooLong(64, 'x');
    EXPECT_EQ(6, NewPassword(s, old, tooLong.data()));
    EXPECT_EQ(0, peer.sessionsAccepted());

    EXPECT_EQ(0, NewPassword(s, old, fresh));
    EXPECT_EQ("CHANGED2", logon.account("NODEA").password);
    EXPECT_EQ(1, script.count(SC_LOGIN_NEW_PSWD));
    EXPECT_EQ(1, script.reasons(SC_REASON_PSWD_CHANGED));
    EXPECT_EQ(3, logon.lastSessionType(1));
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(4, s->sessGetUint8(19));
    EXPECT_STREQ("CHANGED2", s->password);

    // A wrong old password: the server does not prove it, nothing changes.
    char wrong[] = "nope", third[] = "third3";
    EXPECT_EQ(137, NewPassword(s, wrong, third));
    EXPECT_EQ("CHANGED2", logon.account("NODEA").password);
    delete_SessionObject(s);
}

// What an AuthResultEx pair does to the session, row by row; a pair the
// server should never send authenticates nothing.
TEST(AuthResultExFold, EveryRowOfTheServersAnswers) {
    mpPoolInit();
    Sess_o *s = new_SessionObject(nullptr, 0);
    ASSERT_NE(nullptr, s);
    nfDate node = {{0x07, 0xEA}, 12, 1, 8, 0, 0}, user = {{0x07, 0xEA}, 11, 30, 9, 0, 0};
    struct Row {
        int n, u;
        int attr56; // -1: unchanged (the start value 9)
        uint8_t attr54;
        bool lowAuthority;
        int date; // 0 none, 1 node, 2 user
        int rc;
    } rows[] = {
        {0, 0, -1, 3, false, 1, 0},       {0, 137, -1, 1, true, 1, 0},
        {52, 0, -1, 2, false, 2, 0},      {137, 0, -1, 2, false, 2, 0},
        {0, 52, 4, 3, false, 1, 52},      {52, 52, 4, 3, false, 1, 52},
        {137, 52, 3, 2, false, 2, 52},    {52, 80, 2, 1, true, 1, 52},
        {52, 137, 2, 1, true, 1, 52},     {0, 80, -1, 1, true, 1, 80},
        {0, 74, -1, 3, false, 1, 74},     {0, 75, -1, 3, false, 1, 75},
        {52, 74, -1, 2, false, 2, 74},    {137, 75, -1, 2, false, 2, 75},
        {61, 0, 0, 0, false, 0, 137},     {61, 52, 0, 0, false, 0, 137},
        {137, 80, 0, 0, false, 0, 137},   {137, 137, 0, 0, false, 0, 137},
        {3, 0, 0, 0, false, 0, 137},      {0, 99, 0, 0, false, 0, 137},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << "node " << r.n << " user " << r.u);
        s->sessSetUint8(56, 9);
        s->sessSetUint8(54, 9);
        s->sessSetUint16(49, 8);
        nfDate zero = {};
        s->sessSetDate(30, &zero);
        EXPECT_EQ(r.rc, scFoldAuthResultEx(s, r.n, r.u, &node, &user));
        EXPECT_EQ(r.attr56 < 0 ? 9 : r.attr56, s->sessGetUint8(56));
        EXPECT_EQ(r.attr54, s->sessGetUint8(54));
        EXPECT_EQ(r.lowAuthority ? 2 : 8, s->sessGetUint16(49));
        nfDate got;
        s->sessGetDate(30, &got);
        const nfDate &want = r.date == 1 ? node : r.date == 2 ? user : zero;
        EXPECT_EQ(0, memcmp(&got, &want, sizeof got));
    }
    delete_SessionObject(s);
}

// Levels compare number by number: 6.10 is above 6.9, 7.0 above 6.99.
TEST(ServerLevel, ComparesNumberByNumber) {
    mpPoolInit();
    Sess_o *s = new_SessionObject(nullptr, 0);
    ASSERT_NE(nullptr, s);
    s->sessSetServerLevel(6, 10, 0, 0);
    struct Case {
        uint16_t v, r, l, sub;
        int expected;
    } cases[] = {{6, 9, 9, 9, 1}, {6, 10, 0, 0, 0}, {6, 10, 0, 1, -1}, {6, 11, 0, 0, -1},
                 {7, 0, 0, 0, -1}, {5, 99, 99, 99, 1}, {3, 1, 2, 0, 1}};
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, scCompareServerLevel(s, c.v, c.r, c.l, c.sub))
            << c.v << "." << c.r << "." << c.l << "." << c.sub;
    delete_SessionObject(s);
}

// Options that select the in-process snapshot-manager server give every
// session the password the process shares with that server, in place of
// its own and without asking.  An empty setting leaves the usual prompt;
// without that server the session keeps its password.
TEST_F(Logon_, TheSnapshotManagerPasswordIsEverySessionsPassword) {
    struct Case {
        const char *what;
        const char *address, *shared, *own;
        const char *expect;
        int prompts;
    } cases[] = {
        {"replaces an empty password", "SORRELCOPYMANAGER", "QZSHARED", "", "QZSHARED", 0},
        {"replaces the session's own", "sorrelcopymanager", "QZSHARED", "MINE", "QZSHARED", 0},
        {"empty setting: the prompt", "SORRELCOPYMANAGER", "", "", "TYPED", 1},
        {"other server: own password", "127.0.0.1", "QZSHARED", "MINE", "MINE", 0},
        {"other server: the prompt", "127.0.0.1", "QZSHARED", "", "TYPED", 1},
    };
    int savedFlag = TEST_ENABLEVS.set;
    TEST_ENABLEVS.set = 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        resetScript();
        script.prompted = "TYPED";
        snprintf(options->tcpserveraddress, sizeof options->tcpserveraddress, "%s", c.address);
        qzSetPassword(c.shared);
        Sess_o *s = newSession();
        ASSERT_NE(nullptr, s);
        snprintf(s->password, sizeof s->password, "%s", c.own);
        EXPECT_EQ(0, GetPassword(s));
        EXPECT_STREQ(c.expect, s->password);
        EXPECT_EQ(c.prompts, script.count(SC_LOGIN_PSWD_PROMPT));
        delete_SessionObject(s);
    }
    qzSetPassword(nullptr);
    TEST_ENABLEVS.set = savedFlag;
}

// With MIGRATEENCRYPTKEY on, a process that may read the password moves the
// stored encryption key after its first successful open, and only then: not
// without the option, not without the right, and once per process.  The
// move records itself in the trace, so the child traces ENCRYPT to a file.
TEST_F(Logon_, StoredEncryptKeyMovesOnceUnderTheOption) {
    std::string traceFile = dir + "/encrypt.trace";
    EXPECT_EQ(0, runInChild([&] {
                  new_TraceObject(ctCLBackup, 0, nullptr);
                  CHILD_CHECK(trBegin(traceFile.c_str(), 0) == 0);
                  CHILD_CHECK(trEnable("ENCRYPT -PREFIX -TIMESTAMP", 1) == 0);
                  auto signOn = [&](bool option, int authorised) {
                      options->migrateencryptkey = option;
                      authorise(authorised);
                      Sess_o *s = newSession();
                      int rc = s != nullptr ? Logon(s) : -1;
                      if (s != nullptr)
                          delete_SessionObject(s);
                      return rc;
                  };
                  auto moves = [&] {
                      std::ifstream in(traceFile);
                      std::stringstream text;
                      text << in.rdbuf();
                      std::string all = text.str();
                      int count = 0;
                      for (size_t at = all.find("migrateEncryptKey(): session");
                           at != std::string::npos;
                           at = all.find("migrateEncryptKey(): session", at + 1))
                          ++count;
                      return count;
                  };
                  CHILD_CHECK(signOn(false, 1) == 0);
                  CHILD_CHECK(moves() == 0);
                  CHILD_CHECK(signOn(true, 0) == 0);
                  CHILD_CHECK(moves() == 0);
                  CHILD_CHECK(signOn(true, 1) == 0);
                  CHILD_CHECK(moves() == 1);
                  CHILD_CHECK(signOn(true, 1) == 0);
                  CHILD_CHECK(moves() == 1);
                  trClose(0);
                  return 0;
              }));
}

} // namespace
