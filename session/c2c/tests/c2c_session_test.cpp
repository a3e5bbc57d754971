// Client-to-client sessions over loopback to the stand-in acceptor daemon
// and agent of testing/peer/c2c_peer.h: opening and authenticating, the
// worker and monitor threads, backup and restore through the verbs, and the
// answers to bad or ended handles.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "session/c2c/c2c_backup_verbs.h"
#include "session/c2c/c2c_manager.h"
#include "session/c2c/c2c_requests.h"
#include "session/c2c/c2c_verbs.h"
#include "session/comm_method.h"
#include "session/session_control.h"
#include "session/session_key.h"
#include "session/session_object.h"
#include "testing/peer/c2c_peer.h"
#include "testing/peer/c2c_test_hook.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/peer_cipher.h"
#include "testing/peer/tcp_session.h"
#include "vserver/core/anchor.h"

namespace {

using namespace std::chrono_literals;
using vudpeer::Bytes;
using vudpeer::C2CPeer;
using vudpeer::C2CPeerScript;

// Runs the C2C manager against a peer that plays both acceptor and agent, and compares what the
// manager returns with what the peer recorded. The fixture sets up process-wide state (pools,
// communication table, thread mode, login callback, delay flag), starts the peer and takes most of
// it back afterwards. A test opens a session, packs a verb into the manager's buffer, sends it,
// and asks for the receive state before it fetches an answer. The agent records verbs in its own
// thread, so tests wait for a count before they look at the content.
constexpr uint32_t kPing = 0x10A00, kBeginTxn = 0x10B00, kEndTxn = 0x10C00;
constexpr uint32_t kConfirm = 0x10D00, kKill = 0x10E00, kDisconnect = 0x11B00;
// These codes repeat values from the verb headers and are used to search the peer's records. If a
// code changes in one place only, the searches find nothing.
constexpr uint32_t kSignOn = 0x10600, kAuthEx = 0x14000, kBackup = 0x12500;

// The password the person at the console types when the session asks.
std::string typedPassword = "secret1";

// Answers only the password prompt and leaves other kinds untouched. The password is read at the
// moment of the call, so a test can change typedPassword until it opens the session. Text longer
// than the slot is cut by snprintf.
int consoleLogin(uint16_t kind, loginStruct_t *login) {
    if (kind != SC_LOGIN_PSWD_PROMPT)
        return 0;
    snprintf(login->slot[1].text, SC_TEXT_BUFFER, "%s", typedPassword.c_str());
    return 0;
}

class C2CSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        commInitGlobalFuncTable();
        psSetThreadMode(1);
        scSetLoginCallback(consoleLogin);
        typedPassword = "secret1";
        // The delay flag is shared by the whole process, so its old value is kept before it is
        // changed and put back in TearDown.
        savedDelay = TEST_C2C_DELAY;
        TEST_C2C_DELAY.set = 1;
        TEST_C2C_DELAY.number = 5;
        // The options need the acceptor's port, so the peer is started first. If that fails, the
        // test body is skipped but TearDown still runs, and deleting the null opts does nothing.
        ASSERT_TRUE(peer.start());
        opts = vudpeer::peerTcpOptions(vudpeer::kTcpV4, peer.cadPort());
    }
    // The managers are locals of the test bodies and already destroyed here, so the peer stops
    // after its clients have gone.
    void TearDown() override {
        peer.stop();
        delete opts;
        TEST_C2C_DELAY = savedDelay;
        scSetLoginCallback(nullptr);
        // The communication table is ended and set up again at once, which leaves it ready for a
        // test that follows in the same process.
        commGlobalTerminate();
        commInitGlobalFuncTable();
        psSetThreadMode(0);
    }

    // The handle is written only on success, which the failure test relies on.
    int open(C2C &m, short *handle) {
        return m.C2CInitSession(handle, "NODEA", "MULTI", "REMOTE", "127.0.0.1",
                                peer.cadPortText().c_str(), opts, nullptr);
    }
    // Receives the next verb through the manager (per-session form); its code.
    uint32_t receive(C2C &m, short h, int *rc) {
        *rc = m.C2CPutSessInRecvState(h);
        // The receive is attempted only once the session has been put into the receive state. A
        // failure of either step gives code 0, so callers look at rc to tell the reason. This
        // works only for managers made with C2C(0).
        if (*rc == 0)
            *rc = m.C2CRecvVerbBuffer(h);
        return *rc == 0 ? c2cfields::verbCode(m.C2CGetVerbBuffer(h)) : 0;
    }
    // Polls every 20 ms until at least n verbs of the code are recorded. More than n also passes,
    // so a test that wants an exact number checks the size afterwards.
    bool waitForAgentVerbs(uint32_t code, size_t n, std::chrono::milliseconds limit) {
        auto until = std::chrono::steady_clock::now() + limit;
        // The count is looked at before the clock, so verbs that are already there succeed
        // whatever the limit.
        while (peer.agentVerbs(code).size() < n) {
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    C2CPeer peer;
    clientOptions *opts = nullptr;
    TestFlag savedDelay{};
};

TEST_F(C2CSessionTest, BackupHandedToTheAgentAndItsAnswersReceived) {
    C2CPeerScript script;
    script.pingBeforeBackupAnswer = true; // the agent's ping is dropped by the worker
    peer.setScript(script);
    C2C m(0);
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    // Handles start at 1, which makes 0 an invalid handle.
    EXPECT_EQ(h, 1);
    EXPECT_EQ(peer.signedOnAs(), "NODEA");
    EXPECT_EQ(peer.authenticatedSessions(), 1);
    // Without administrator credentials the challenge travels in the node slot.
    auto auth = peer.agentVerbs(kAuthEx);
    ASSERT_EQ(auth.size(), 2u);
    // The descriptors of the node and user messages start at 14 and 18; their lengths are in the
    // second half, at 16 and 20.
    EXPECT_GT(vudpeer::bytes::get16(auth[0].bytes, 16), 0);
    EXPECT_EQ(vudpeer::bytes::get16(auth[0].bytes, 20), 0);

    char text[64] = "unchanged";
    m.C2CGetRemoteNodeName(h, text);
    EXPECT_STREQ(text, "REMOTE");
    m.C2CGetRemoteHostPortNum(h, text);
    EXPECT_EQ(text, peer.cadPortText());
    m.C2CGetRemoteMultiNodeName(h, text);
    EXPECT_STREQ(text, "MULTI");

    // The session key is the agent's A: what the client enciphers, the agent reads.
    uint8_t *out = nullptr;
    unsigned outLength = 0;
    const uint8_t plain[8] = {'c', '2', 'c', 'd', 'a', 't', 'a', '!'};
    m.C2CCipherBuffer(h, 1, plain, sizeof plain, &out, &outLength);
    ASSERT_NE(out, nullptr);
    Bytes back;
    ASSERT_TRUE(vudpeer::peerCipher(1, false, peer.lastSessionKey(), Bytes(out, out + outLength),
                                    back));
    EXPECT_EQ(back, Bytes(plain, plain + 8));
    // The cipher call hands over a buffer it allocated, and the test has to release it.
    VUD_FREE(out);

    diBackupReq_t req{};
    req.fs = "/home";
    req.hl = "/user/";
    req.backupType = 2;
    ASSERT_EQ(icBackupSend(&m, h, &req), 0);
    // Sent is not yet received: the agent records the verbs in its own thread.
    ASSERT_TRUE(waitForAgentVerbs(kBeginTxn, 1, 10s));
    ASSERT_TRUE(waitForAgentVerbs(kBackup, 1, 10s));
    // The wait accepts one or more, so these lines make sure that neither verb was sent twice.
    ASSERT_EQ(peer.agentVerbs(kBeginTxn).size(), 1u);
    ASSERT_EQ(peer.agentVerbs(kBackup).size(), 1u);

    int rc = 0;
    std::vector<uint32_t> seen;
    // The limit of 10 keeps the loop finite if the transaction's end never comes; four verbs are
    // expected.
    for (int i = 0; i < 10; i++) {
        uint32_t code = receive(m, h, &rc);
        ASSERT_EQ(rc, 0);
        seen.push_back(code);
        // The pointer leads into the session's own verb buffer, so the verb has to be parsed
        // before an answer is packed there.
        uint8_t *verb = m.C2CGetVerbBuffer(h);
        if (code == C2C_VERB_BACKUP_RESP) {
            std::vector<char> fs(C2C_TEXT_OUT_SIZE);
            uint64_t size = 0;
            short result = -1;
            ASSERT_EQ(iccuUnpackDiBackupResp(verb, fs.data(), nullptr, nullptr, &size, nullptr,
                                             &result, nullptr, nullptr),
                      0);
            EXPECT_STREQ(fs.data(), "/home");
            EXPECT_EQ(size, 4096u);
            EXPECT_EQ(result, 0);
        } else if (code == C2C_VERB_STATS_NEW) {
            auto *stats = new diStatsNew_t{};
            miniStatList mini[1];
            // EXPECT rather than ASSERT is used while stats is held, because an early return would
            // skip the delete.
            EXPECT_EQ(iccuUnpackDiStatsNew(verb, stats, mini, 1), 0);
            EXPECT_EQ(stats->objectsCompleted, 3u);
            EXPECT_STREQ(stats->statusMsg, "done");
            delete stats;
        } else if (code == kConfirm) {
            // The answer is packed over the confirm verb just received, in the same buffer, and
            // the agent's end of transaction follows it.
            ASSERT_EQ(iccuPackResponse(m.C2CGetVerbBuffer(h), 1), 0);
            ASSERT_EQ(m.C2CSendVerbBuffer(h), 0);
        } else if (code == kEndTxn) {
            uint8_t vote = 0;
            int reason = -1;
            EXPECT_EQ(iccuUnpackEndTxn(verb, &vote, &reason), 0);
            EXPECT_EQ(vote, 1);
            break;
        }
    }
    // The exact list also shows that the agent's ping never reached the caller.
    EXPECT_EQ(seen, (std::vector<uint32_t>{C2C_VERB_BACKUP_RESP, C2C_VERB_STATS_NEW, kConfirm,
                                           kEndTxn}));

    ASSERT_EQ(m.C2CEndSession(h), 0);
    EXPECT_TRUE(waitForAgentVerbs(kDisconnect, 1, 10s));
    EXPECT_EQ(m.C2CEndSession(h), 0) << "a second end does nothing";
    EXPECT_EQ(m.C2CSendVerbBuffer(h), C2C_RC_BAD_HANDLE);
    EXPECT_EQ(m.C2CPutSessInRecvState(h), C2C_RC_BAD_HANDLE);
    EXPECT_EQ(m.C2CRecvVerbBuffer(h), C2C_RC_BAD_HANDLE);
    EXPECT_EQ(icBackupSend(&m, h, &req), C2C_RC_BAD_HANDLE);
    // The one begin verb is that of the first backup, so the count would be 2 if the refused
    // request had sent anything.
    EXPECT_EQ(peer.agentVerbs(kBeginTxn).size(), 1u) << "nothing is sent on an ended session";
    strcpy(text, "unchanged");
    m.C2CGetRemoteHostIP(h, text);
    EXPECT_STREQ(text, "unchanged");
    out = nullptr;
    m.C2CCipherBuffer(h, 1, plain, sizeof plain, &out, &outLength);
    EXPECT_EQ(out, nullptr) << "an ended session's key is not used";

    // The manager stays usable; handles are never reused.
    short h2 = -1;
    ASSERT_EQ(open(m, &h2), 0);
    EXPECT_EQ(h2, 2);
    EXPECT_EQ(m.C2CEndSession(h2), 0);
}

TEST_F(C2CSessionTest, RestoreVerbsThroughTheSharedQueue) {
    C2C m; // one receive queue for all sessions
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    // A shared manager refuses the form that takes a handle, with -1 and not with the bad-handle
    // code, since the handle itself is good.
    EXPECT_EQ(m.C2CRecvVerbBuffer(h), -1) << "the per-session form on a shared manager";

    ASSERT_EQ(iccuPackDiBeginRestore(m.C2CGetVerbBuffer(h)), 0);
    ASSERT_EQ(m.C2CSendVerbBuffer(h), 0);
    ASSERT_EQ(m.C2CPutSessInRecvState(h), 0);
    // Both start with values that a successful receive must replace, so the checks below cannot
    // pass by accident.
    short who = 0, code = -1;
    ASSERT_EQ(m.C2CRecvVerbBuffer(&who, &code), 0);
    EXPECT_EQ(who, h);
    EXPECT_EQ(code, 0);
    uint8_t replace = 0;
    std::vector<char> dest(C2C_TEXT_OUT_SIZE);
    // Outputs that the test does not look at are passed as null, which the parser accepts.
    ASSERT_EQ(iccuUnpackDiBeginRestoreResp(m.C2CGetVerbBuffer(h), &replace, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, dest.data(), nullptr, nullptr),
              0);
    EXPECT_EQ(replace, 2);
    EXPECT_STREQ(dest.data(), "/dest");

    auto *req = new diRestoreReq_t{};
    snprintf(req->fsName, sizeof req->fsName, "/home");
    snprintf(req->hl, sizeof req->hl, "/user");
    ASSERT_EQ(iccuPackDiRestore(m.C2CGetVerbBuffer(h), req), 0);
    delete req;
    ASSERT_EQ(m.C2CSendVerbBuffer(h), 0);
    ASSERT_EQ(m.C2CPutSessInRecvState(h), 0);
    ASSERT_EQ(m.C2CRecvVerbBuffer(&who, &code), 0);
    ASSERT_EQ(code, 0);
    uint32_t fsID = 0, lo = 0;
    std::vector<char> srcHL(C2C_TEXT_OUT_SIZE);
    ASSERT_EQ(iccuUnpackDiRestoreResp(m.C2CGetVerbBuffer(h), &fsID, srcHL.data(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr, &lo, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
              0);
    // The value needs more than 16 bits: a field read as two bytes would give 70000 - 65536 =
    // 4464.
    EXPECT_EQ(fsID, 70000u);
    EXPECT_STREQ(srcHL.data(), "/user");
    EXPECT_EQ(lo, 512u);
    ASSERT_EQ(m.C2CPutSessInRecvState(h), 0);
    ASSERT_EQ(m.C2CRecvVerbBuffer(&who, &code), 0);
    EXPECT_EQ(c2cfields::verbCode(m.C2CGetVerbBuffer(h)), kEndTxn);

    // The reverse mismatch: the queue form on a per-session manager is refused as well, even with
    // no session open.
    C2C perSession(0);
    EXPECT_EQ(perSession.C2CRecvVerbBuffer(&who, &code), -1);
}

TEST_F(C2CSessionTest, HandlesOutsideTheTableAreRefused) {
    C2C m(0);
    // Before any session and around the one that exists.
    for (int pass = 0; pass < 2; pass++) {
        for (short h : {short(0), short(-1), short(2), short(300)}) {
            SCOPED_TRACE(h);
            EXPECT_EQ(m.C2CSendVerbBuffer(h), C2C_RC_BAD_HANDLE);
            EXPECT_EQ(m.C2CPutSessInRecvState(h), C2C_RC_BAD_HANDLE);
            EXPECT_EQ(m.C2CRecvVerbBuffer(h), C2C_RC_BAD_HANDLE);
            EXPECT_EQ(m.C2CGetVerbBuffer(h), nullptr);
            // Ending is the exception among these calls: an unknown handle counts as already ended
            // and gives 0.
            EXPECT_EQ(m.C2CEndSession(h), 0);
            EXPECT_EQ(icKillProcessSend(&m, h, 1), C2C_RC_BAD_HANDLE);
            EXPECT_EQ(icEndTxnC2C(&m, h, 2, 0), C2C_RC_BAD_HANDLE);
            char text[64] = "unchanged";
            m.C2CGetLocalZimNodeName(h, text);
            EXPECT_STREQ(text, "unchanged");
        }
        // The session is opened at the end of the first pass, so the second repeats the same
        // checks around it.
        if (pass == 0) {
            short h = -1;
            ASSERT_EQ(open(m, &h), 0);
            ASSERT_EQ(h, 1);
        }
    }
    // An agent is connected during the second pass, so a kill or end verb sent for a wrong handle
    // could have reached it.
    EXPECT_EQ(peer.agentVerbs(kKill).size(), 0u);
    EXPECT_EQ(peer.agentVerbs(kEndTxn).size(), 0u);
}

TEST_F(C2CSessionTest, OpeningFailuresGiveTheirCodesAndNoHandle) {
    // change adjusts a default script, and rc is the code the open must return. The two flags tell
    // how far the opening got: whether a connection reached the agent, and whether a sign-on was
    // sent.
    struct Case {
        const char *name;
        void (*change)(C2CPeerScript &);
        const char *password;
        int rc;
        bool agentContacted, signOnSent;
    };
    // The rows follow the order of the opening: acceptor, identify, sign-on, authentication. The
    // flags therefore turn from false to true down the table.
    const Case cases[] = {
        {"the acceptor refuses", [](C2CPeerScript &s) { s.cadResult = 5; }, "secret1", 5, false,
         false},
        {"the acceptor names no port", [](C2CPeerScript &s) { s.agentPortText = "12ab"; },
         "secret1", 109, false, false},
        {"the agent refuses the client", [](C2CPeerScript &s) { s.identifyResult = 7; },
         "secret1", 7, true, false},
        {"an agent of 6.2.1", [](C2CPeerScript &s) { s.agentBuild = 29; }, "secret1", 5853, true,
         false},
        {"an agent of an unknown build", [](C2CPeerScript &s) { s.agentBuild = 200; }, "secret1",
         5853, true, false},
        {"an agent without authentication", [](C2CPeerScript &s) { s.authentication = 0; },
         "secret1", 5852, true, false},
        {"the agent's server refuses the sign-on", [](C2CPeerScript &s) { s.signOnResult = 53; },
         "secret1", 53, true, true},
        {"the agent's proof is wrong", [](C2CPeerScript &s) { s.wrongProof = true; }, "secret1",
         137, true, true},
        {"the agent says no", [](C2CPeerScript &s) { s.authResult = 137; }, "secret1", 137, true,
         true},
        {"a wrong password", [](C2CPeerScript &) {}, "notit", 137, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own peer, so its counters start at zero. The options still name the
        // fixture's peer, and the port text passed to the open leads to this one.
        C2CPeer fresh;
        ASSERT_TRUE(fresh.start());
        C2CPeerScript script;
        c.change(script);
        fresh.setScript(script);
        typedPassword = c.password;
        // Declared after fresh and so destroyed before it, while the peer is still running.
        C2C m(0);
        // -7 is no handle the manager gives out, so finding it again proves that the failed open
        // did not write one.
        short h = -7;
        int rc = m.C2CInitSession(&h, "NODEA", "", "REMOTE", "127.0.0.1",
                                  fresh.cadPortText().c_str(), opts, nullptr);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(h, -7);
        EXPECT_EQ(C2CTestHook::sessionCount(m), 0);
        EXPECT_EQ(fresh.agent().sessionsAccepted() > 0, c.agentContacted);
        EXPECT_EQ(fresh.agentVerbs(kSignOn).size() > 0, c.signOnSent);
        // A wrong proof of the agent's is refused by the client, which the
        // agent itself cannot tell.
        EXPECT_EQ(fresh.authenticatedSessions(), script.wrongProof ? 1 : 0);
    }
}

TEST_F(C2CSessionTest, AdministratorCredentialsSignOnInTheUserSlot) {
    C2CPeerScript script;
    script.passwords = {{"ADMIN1", "adminpw"}};
    peer.setScript(script);
    C2C m(0);
    // The credentials must be in place before the session is opened, because the opening chooses
    // the sign-on name and the message slot from them.
    m.C2CSetAdminCredentials("ADMIN1", "adminpw");
    m.C2CSetAdminCredentials("OTHER", ""); // an empty password changes nothing
    typedPassword = "";                     // the node's password is never asked for
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    EXPECT_EQ(peer.signedOnAs(), "ADMIN1");
    auto auth = peer.agentVerbs(kAuthEx);
    ASSERT_EQ(auth.size(), 2u);
    // The reverse of a node sign-on: the node message is empty and the user message holds the
    // challenge.
    EXPECT_EQ(vudpeer::bytes::get16(auth[0].bytes, 16), 0);
    EXPECT_GT(vudpeer::bytes::get16(auth[0].bytes, 20), 0);
    EXPECT_EQ(peer.authenticatedSessions(), 1);
}

TEST_F(C2CSessionTest, KeepAliveIntervalIsKeptWithinItsRange) {
    C2C m;
    EXPECT_EQ(m.C2CGetKeepAliveInterval(), 5);
    // The pairs cover both sides of the range 0 to 15 and its two ends: -3 is raised to 0, 20 is
    // lowered to 15, and the others are kept.
    for (auto [set, kept] : {std::pair{-3, 0}, {20, 15}, {7, 7}, {0, 0}, {15, 15}}) {
        m.C2CSetKeepAliveInterval(short(set));
        EXPECT_EQ(m.C2CGetKeepAliveInterval(), kept) << set;
    }
}

TEST_F(C2CSessionTest, IdleSessionPingsOnlyWhileKeepAliveIsOn) {
    C2C m(0);
    // The shortened unit and nap are set before the open, so the session's threads work with them
    // from the start.
    C2CTestHook::setKeepAliveUnitSeconds(m, 1); // one "minute" lasts a second
    C2CTestHook::setMonitorNapMs(m, 200);
    m.C2CSetKeepAliveInterval(0);
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    // One and a half units pass, enough for a ping to show if an interval of 0 were treated as a
    // short one.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(peer.agentVerbs(kPing).size(), 0u) << "keep-alive 0 sends no pings";

    m.C2CSetKeepAliveInterval(1);
    // The worker restarts its timer when it next waits, after this send.
    ASSERT_EQ(icKillProcessSend(&m, h, 3), 0);
    // Two pings need about two seconds at this setting; the limit of 6 leaves room for a slow
    // machine.
    ASSERT_TRUE(waitForAgentVerbs(kPing, 2, 6s)) << "one ping per idle interval";
    // The agent answered each ping; the answers are dropped, and the next
    // verb the caller waits for is the agent's real answer.
    ASSERT_EQ(iccuPackResponse(m.C2CGetVerbBuffer(h), 1), 0);
    ASSERT_EQ(m.C2CSendVerbBuffer(h), 0);
    int rc = 0;
    // The first verb received is already the end of the transaction, so no ping answer was queued
    // ahead of it.
    EXPECT_EQ(receive(m, h, &rc), kEndTxn);
    EXPECT_EQ(rc, 0);
    auto kill = peer.agentVerbs(kKill);
    ASSERT_EQ(kill.size(), 1u);
    EXPECT_EQ(kill[0].bytes.size(), 32u);
}

TEST_F(C2CSessionTest, BackupThatCannotBeBuiltEndsTheTransaction) {
    C2C m(0);
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    std::string big(8193, 'x');
    diBackupReq_t req{};
    // The five fields share one string, 5 * 8193 = 40965 bytes together. The request holds only
    // pointers, so big has to outlive the call.
    req.node = req.fs = req.hl = req.ll = req.archDescription = big.c_str();
    EXPECT_EQ(icBackupSend(&m, h, &req), C2C_RC_BAD_VERB);
    // The begin verb has left before the backup verb fails to build, so the agent must be told to
    // abort.
    ASSERT_TRUE(waitForAgentVerbs(kEndTxn, 1, 10s));
    auto end = peer.agentVerbs(kEndTxn);
    EXPECT_EQ(end[0].bytes[14], 2);
    EXPECT_EQ(vudpeer::bytes::get16(end[0].bytes, 15), C2C_RC_BAD_VERB);
    // The end verb travels behind anything sent earlier on the connection. Once it is recorded, a
    // missing backup verb is really missing and not just late.
    EXPECT_EQ(peer.agentVerbs(kBackup).size(), 0u);
    EXPECT_EQ(peer.agentVerbs(kBeginTxn).size(), 1u);
}

TEST_F(C2CSessionTest, LostConnectionEndsTheWorkerWithoutADisconnect) {
    C2C m(0);
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    // The agent resets the connection when the transaction begins; the
    // next send then fails.
    peer.agent().setMisbehaviour(kBeginTxn, vudpeer::Misbehaviour::Abort);
    ASSERT_EQ(iccuPackBeginTxn(m.C2CGetVerbBuffer(h)), 0);
    // This send still succeeds, because the agent resets the connection only after it has the
    // verb.
    ASSERT_EQ(m.C2CSendVerbBuffer(h), 0);
    ASSERT_TRUE(waitForAgentVerbs(kBeginTxn, 1, 10s));
    // Gives the reset time to arrive; a send before that could still be accepted by the local
    // socket.
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(iccuPackBeginTxn(m.C2CGetVerbBuffer(h)), 0);
    int rc = m.C2CSendVerbBuffer(h);
    EXPECT_LT(rc, -49) << "the send's own code";
    // The failed send has ended the session, so its code is reported once and later calls see only
    // a bad handle.
    EXPECT_EQ(m.C2CSendVerbBuffer(h), C2C_RC_BAD_HANDLE);
    EXPECT_EQ(m.C2CPutSessInRecvState(h), C2C_RC_BAD_HANDLE);
    EXPECT_EQ(peer.agentVerbs(kDisconnect).size(), 0u);
}

TEST_F(C2CSessionTest, ReceiveFailureIsReportedToTheWaitingCaller) {
    C2C m(0);
    short h = -1;
    ASSERT_EQ(open(m, &h), 0);
    ASSERT_EQ(m.C2CPutSessInRecvState(h), 0);
    // Lets the worker get into its blocking receive before the connection is cut, which is the
    // case under test.
    std::this_thread::sleep_for(100ms);
    peer.agent().dropSessions();
    int rc = m.C2CRecvVerbBuffer(h);
    EXPECT_LT(rc, -49);
    EXPECT_EQ(m.C2CSendVerbBuffer(h), C2C_RC_BAD_HANDLE);
}

TEST_F(C2CSessionTest, DestroyingTheManagerEndsAWorkerBlockedInAReceive) {
    // Held by pointer so that the destructor runs at a chosen point and can be timed.
    auto *m = new C2C(0);
    short h = -1;
    ASSERT_EQ(open(*m, &h), 0);
    ASSERT_EQ(m->C2CPutSessInRecvState(h), 0); // the agent never answers
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    delete m;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(C2CSessionTest, ProbeAndDirectSessionOfTheAgent) {
    diIdentifyResp_t id{};
    ASSERT_EQ(C2C::C2CVerifyRemoteClient("NODEA", "", "REMOTE", "127.0.0.1",
                                         peer.cadPortText().c_str(), opts, &id),
              0);
    EXPECT_STREQ(id.serverName, "AGENTSRV");
    EXPECT_EQ(id.agentBuild, 30);
    // Checked before the next step, because AuthenticateSess does sign on and would raise the
    // count.
    EXPECT_EQ(peer.agentVerbs(kSignOn).size(), 0u) << "the probe does not sign on";

    int rc = -1;
    Sess_o *s = C2C::AuthenticateSess(&rc, "NODEA", "", "REMOTE", "127.0.0.1",
                                      peer.cadPortText().c_str(), "", "", opts, nullptr);
    ASSERT_EQ(rc, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->sessGetUint8(23), 1);
    EXPECT_EQ(s->sessGetUint8(56), 1);
    EXPECT_EQ(s->sessGetUint8(61), 3);
    EXPECT_STREQ(s->sessGetString(34), "AGENTSRV");
    uint8_t key[SESS_KEY_SIZE];
    ASSERT_EQ(sessGetSessKey(s, key), 0);
    Bytes a = peer.lastSessionKey();
    // The key buffer has room for SESS_KEY_SIZE bytes, but only as many as the agent's key has are
    // compared.
    EXPECT_EQ(Bytes(key, key + a.size()), a);
    // Only the low half of 0x10007 travels, so the agent must see reason 7 below.
    EXPECT_EQ(icEndTxn(s, 2, 0x10007), 0);
    // The call takes the pointer by reference and clears it, as the next line checks.
    C2C::EndSession(s);
    EXPECT_EQ(s, nullptr);
    ASSERT_TRUE(waitForAgentVerbs(kEndTxn, 1, 10s));
    auto end = peer.agentVerbs(kEndTxn);
    EXPECT_EQ(end[0].bytes[14], 2);
    EXPECT_EQ(vudpeer::bytes::get16(end[0].bytes, 15), 7);
}

TEST(C2CAnchor, ApplicationAnchorOfTheCallingThread) {
    // GAnchorP belongs to the whole process, so it is saved here and put back at the end.
    ZolAnchor *saved = GAnchorP;
    GAnchorP = nullptr;
    // out holds its own address, a value that neither a cleared pointer nor an anchor object can
    // match.
    void *out = &out;
    EXPECT_EQ(icGetAppAnchorObject(&out), 102);
    EXPECT_EQ(out, &out) << "left unchanged";
    ZolAnchor anchor;
    GAnchorP = &anchor;
    EXPECT_EQ(icGetAppAnchorObject(&out), 102) << "no thread manager";
    int manager = 0, appAnchor = 0;
    // A non-null slot 0 is what counts as having a thread manager; the int serves only for its
    // address.
    anchor.slot[0] = &manager;
    pkTSDinit();
    ASSERT_EQ(pkTSD_setspecific(11, &appAnchor), 0);
    EXPECT_EQ(icGetAppAnchorObject(&out), 0);
    EXPECT_EQ(out, &appAnchor);
    // appAnchor is a local, so the thread's entry is cleared before it goes out of scope and would
    // be left dangling.
    pkTSD_setspecific(11, nullptr);
    GAnchorP = saved;
}

} // namespace
