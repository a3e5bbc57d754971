// A backup handed to another client node over an authenticated
// client-to-client session with the stand-in agent of
// testing/peer/c2c_peer.h, and the relay of its answers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backup/remote_backup.h"
#include "backup/txn_block.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/session_control.h"
#include "testing/error_log.h"
#include "testing/test_catalogue.h"
#include "testing/peer/c2c_peer.h"
#include "testing/peer/peer_bytes.h"
#include "testing/peer/tcp_session.h"

namespace {

using namespace std::chrono_literals;
using vudpeer::C2CPeer;
using vudpeer::C2CPeerScript;

// The tests pass these codes to agentVerbs to pick out, from what the agent received, the verbs of
// one kind and to count them or read their bytes.
constexpr uint32_t kBackup = 0x12500, kResponse = 0x12000, kSignOn = 0x10600;
constexpr uint32_t kDisconnect = 0x11B00, kKill = 0x10E00;

// Read by consoleLogin at the moment of the prompt, so a test that wants another password sets it
// before its first request.
std::string typedPassword = "secret1";

// Answers only the password prompt. Any other kind of login call returns 0 with the login
// structure untouched.
int consoleLogin(uint16_t kind, loginStruct_t *login) {
    if (kind != SC_LOGIN_PSWD_PROMPT)
        return 0;
    // The copy is cut to SC_TEXT_BUFFER and always ends with a zero byte.
    snprintf(login->slot[1].text, SC_TEXT_BUFFER, "%s", typedPassword.c_str());
    return 0;
}

// What the status callback saw.
struct Seen {
    // The separators stay when hl and ll are empty, so file space "/home" with result 0 is stored
    // as "/home   0", with three blanks.
    std::vector<std::string> objects; // "fs hl ll rc" of every code 66
    std::vector<std::string> lines;   // "class text" of every code 83
    int processed = 0;                // code 68
    int progress = 0;                 // code 67
    // Turns the answer to each code 83 report from 140 into 101, which the client passes on to the
    // agent as a request to stop.
    bool cancelOnLine = false;
};

// The data pointer is the Seen that the test handed to baHandleRemote. Texts are copied into
// strings, so the checks made after the call do not depend on how long the blocks live.
int statusCallback(int code, void *block, void *data) {
    auto *s = static_cast<Seen *>(data);
    if (code == TXN_CB_FAILED) {
        auto *b = static_cast<TxnBlock *>(block);
        s->objects.push_back(std::string(b->fileSpec->fs) + " " + b->fileSpec->hl + " " + b->fileSpec->ll +
                             " " + std::to_string(b->txnRc));
    } else if (code == TXN_CB_STATUS) {
        auto *r = static_cast<txnStatusReport_t *>(block);
        // A report without text still gives its class and a blank, so a check on the start of the
        // line works either way.
        s->lines.push_back(std::to_string(r->statusKind) + " " + (r->statusText ? r->statusText : ""));
        if (s->cancelOnLine)
            return 101;
    } else if (code == TXN_CB_PROCESSED) {
        ++s->processed;
    } else if (code == TXN_CB_STATISTICS) {
        ++s->progress;
    }
    return 140;
}

class RemoteBackup : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        commInitGlobalFuncTable();
        psSetThreadMode(1);
        scSetLoginCallback(consoleLogin);
        // The delay setting is global to the process, so the old value is kept here and put back
        // in TearDown.
        savedDelay = TEST_C2C_DELAY;
        TEST_C2C_DELAY.set = 1;
        TEST_C2C_DELAY.number = 5;
        // The agent must be running before the options and the request are filled, because both
        // take its port.
        ASSERT_TRUE(peer.start());
        opts = vudpeer::peerTcpOptions(vudpeer::kTcpV4, peer.cadPort());
        remote.options = opts;
        req.node = "REMOTE";
        req.address = "127.0.0.1";
        req.port = peer.cadPortText();
        req.localNode = "NODEA";
        req.fs = "/home";
        req.hl = "/user";
        req.ll = "/*";
        req.backType = 0;
        req.subdirs = 1;
        char tmpl[] = "/tmp/vudremoteXXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        // Only the unique name is needed; openErrorLog is given the path.
        close(fd);
        logPath = tmpl;
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(logPath));
        char dtmpl[] = "/tmp/vudremotecatXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dtmpl));
        catDir = dtmpl;
        // Inserts shown as they are passed: remote node, its address, this
        // node, the separator and the reason.
        ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(
            catDir, "5281 \"QRM5281E \\001[%s][%s][%s][%s][%d]\"\n"));
    }
    // The session is closed first, while the agent still runs and the options that remote points
    // to still exist. The log is closed before its file is removed.
    void TearDown() override {
        baRemoteClose(&remote);
        vudtest::closeErrorLog();
        unlink(logPath.c_str());
        nlterm();
        destroyNlsGlobalObject();
        std::system(("rm -rf '" + catDir + "'").c_str());
        peer.stop();
        delete opts;
        TEST_C2C_DELAY = savedDelay;
        scSetLoginCallback(nullptr);
        commGlobalTerminate();
        // The function table is set up again after the terminate, so code that runs later in this
        // process finds it initialised.
        commInitGlobalFuncTable();
        psSetThreadMode(0);
    }
    std::string errorLog() {
        // The log is read through a second stream, which would miss lines still held in the
        // writer's buffer.
        fflush(errorLogFile.stream);
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Polls every 20 ms for at most 10 seconds until at least n verbs have arrived; false means
    // the time ran out.
    bool waitForAgentVerbs(uint32_t code, size_t n) {
        auto until = std::chrono::steady_clock::now() + 10s;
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
    baRemoteSession remote;
    baRemoteRequest req;
    Seen seen;
    baRemoteStats stats;
    std::string logPath, catDir;
};

TEST_F(RemoteBackup, EveryObjectSucceedsAndTheSessionStaysOpen) {
    ASSERT_EQ(0, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    EXPECT_EQ("NODEA", peer.signedOnAs());
    EXPECT_EQ(1, peer.authenticatedSessions()) << "the other node was authenticated";
    EXPECT_EQ(1, remote.open);
    EXPECT_EQ((std::vector<std::string>{"/home   0"}), seen.objects) << "each result is reported, 0 too";
    EXPECT_EQ(1, seen.processed);
    ASSERT_FALSE(seen.lines.empty());
    // Position 0 means that the line begins with class 37; the text after it is left open.
    EXPECT_EQ(0u, seen.lines[0].find("37 ")) << seen.lines[0];
    ASSERT_EQ(1u, peer.agentVerbs(kResponse).size());
    EXPECT_EQ(1, vudpeer::bytes::get16(peer.agentVerbs(kResponse)[0].bytes, 14)) << "go on";

    // The next request uses the same session.
    ASSERT_EQ(0, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    EXPECT_EQ(2u, peer.agentVerbs(kBackup).size());
    EXPECT_EQ(1u, peer.agentVerbs(kSignOn).size()) << "signed on once";
    EXPECT_EQ(std::string::npos, errorLog().find("QRM5281E"));

    // The end-session flag closes it.
    req.remoteEndSession = 1;
    ASSERT_EQ(0, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    EXPECT_EQ(0, remote.open);
    // The client does not wait for the agent to record the disconnect, so the test polls instead
    // of checking once.
    EXPECT_TRUE(waitForAgentVerbs(kDisconnect, 1));
}

TEST_F(RemoteBackup, OneFailedObjectGives5750AndMessage5281) {
    C2CPeerScript script;
    // The first object ends with 0 and the second with 12. The call returns the general failure
    // code, while the 12 itself shows up in the callback and as the last insert of the message.
    script.backupReplies = {C2CPeer::backupResp("/home", 10, 0), C2CPeer::backupResp("/home", 20, 12),
                            C2CPeer::confirm()};
    peer.setScript(script);
    EXPECT_EQ(BA_REMOTE_RC_FAILED, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    EXPECT_EQ((std::vector<std::string>{"/home   0", "/home   12"}), seen.objects);
    std::string log = errorLog();
    // The line break belongs to the separator insert, so the message spans two lines of the log.
    EXPECT_NE(std::string::npos, log.find("QRM5281E [REMOTE][127.0.0.1][NODEA][---\n][12]")) << log;
    EXPECT_EQ(1, remote.open) << "a failure does not close the session";
}

TEST_F(RemoteBackup, AnAbortVoteIsReportedForTheRequest) {
    C2CPeerScript script;
    script.backupReplies = {C2CPeer::endTxn(2, 41)};
    peer.setScript(script);
    EXPECT_EQ(BA_REMOTE_RC_FAILED, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    EXPECT_EQ((std::vector<std::string>{"/home /user /* 41"}), seen.objects);
    EXPECT_NE(std::string::npos, errorLog().find("[NODEA][---\n][41]")) << errorLog();
}

TEST_F(RemoteBackup, ACancelOnAMessageLineMakesTheResponseAskToStop) {
    seen.cancelOnLine = true;
    // The cancel does not turn into a failure of the call; it shows only in the response, where
    // the field at offset 14 holds 2 instead of 1.
    ASSERT_EQ(0, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    ASSERT_EQ(1u, peer.agentVerbs(kResponse).size());
    EXPECT_EQ(2, vudpeer::bytes::get16(peer.agentVerbs(kResponse)[0].bytes, 14)) << "stop";
}

TEST_F(RemoteBackup, AStopRequestClosesTheSession) {
    // A process number in the request makes it a stop request: the kill verb goes out in place of
    // a backup verb, and the session closes although remoteEndSession is not set.
    req.remoteKillPid = 4321;
    C2CPeerScript script;
    peer.setScript(script);
    // The agent answers the kill verb with a transaction end carrying vote 1 and reason 0, which
    // the client takes as success.
    peer.agent().setHandler(kKill, [](int, const vudpeer::ReceivedVerb &) {
        return std::vector<vudpeer::Bytes>{C2CPeer::endTxn(1, 0)};
    });
    EXPECT_EQ(0, baHandleRemote(&remote, &req, statusCallback, &seen, &stats));
    EXPECT_EQ(0, remote.open);
    EXPECT_EQ(0u, peer.agentVerbs(kBackup).size());
    ASSERT_EQ(1u, peer.agentVerbs(kKill).size());
    EXPECT_EQ(4321, vudpeer::bytes::get16(peer.agentVerbs(kKill)[0].bytes, 14));
}

TEST_F(RemoteBackup, AWrongPasswordOpensNoSession) {
    typedPassword = "wrong";
    int rc = baHandleRemote(&remote, &req, statusCallback, &seen, &stats);
    // Only a nonzero result is required, not a particular code.
    EXPECT_NE(0, rc);
    EXPECT_EQ(0, remote.open);
    EXPECT_EQ(0u, peer.agentVerbs(kBackup).size()) << "nothing is sent to an unauthenticated node";
    ASSERT_EQ(1u, seen.objects.size()) << "the failure is reported";
}

} // namespace
