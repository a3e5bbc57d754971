// The session's own messages as they reach the error log and the trace,
// formatted from the catalogue of the build (a five-digit number shows
// its last four digits in the prefix).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/memory_pools.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "session/tests/logged_test_dir.h"
#include "session/verb_framing.h"
#include "testing/peer/verb_test_peer.h"

namespace {

class SessionMessages : public ::testing::Test, protected sesstest::LoggedTestDir {
protected:
    void SetUp() override {
        openLogs("/tmp/sess_msg_XXXXXX", "SESSION -PREFIX -TIMESTAMP");
        ASSERT_FALSE(HasFatalFailure());
        mpPoolInit();
        // The in-process method starts the virtual server's threads: the
        // process runs multi-threaded, as every program that uses it does
        // (single-threaded, the mutexes do nothing).
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        delete_SessionObject(s);
        commGlobalTerminate();
        commInitGlobalFuncTable();
        closeLogs();
        psSetThreadMode(0);
    }
    std::string trace() { return sesstest::slurp(dir + "/trace.out"); }

    Sess_o *s = nullptr;
};

TEST_F(SessionMessages, RefusedTransitionAndFailedOpen) {
    VerbTestPeer peer;
    s->sessSetVerbLink(&peer); // signed on
    EXPECT_EQ(s->sessInit(), 136);
    std::string log = errorLog();
    EXPECT_NE(log.find("QRM0052E sessInit: the session cannot be initialised in state "
                       "sSignedOn."),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("QRM0051E sessInit: state transition from sSignedOn to sTRANSERR."),
              std::string::npos)
        << log;
    // From sTRANSERR a refusal says nothing more.
    EXPECT_EQ(s->sessOpen(), 136);
    EXPECT_EQ(errorLog().find("QRM0007E"), std::string::npos);
    s->sessSetVerbLink(nullptr);

    // An open that the method cannot make.
    s->sessSetUint8(61, 2); // object set
    ASSERT_EQ(s->sessInit(), 0);
    ZimEnd(5); // the in-process method has ended: no listener of any name
    int rc = s->sessOpen();
    EXPECT_NE(rc, 0);
    log = errorLog();
    EXPECT_NE(log.find("QRM9020E The connection to the server could not be opened, return code " +
                       std::to_string(rc) + "."),
              std::string::npos)
        << log;
    std::string tr = trace();
    EXPECT_NE(tr.find("sessInit: the session is initialised."), std::string::npos) << tr;
    EXPECT_NE(tr.find("sessOpen: opening the session."), std::string::npos) << tr;
}

TEST_F(SessionMessages, CrcVerbsOfAnotherVerbOrVersion) {
    VerbTestPeer peer;
    s->sessSetVerbLink(&peer);
    s->sessSetUint8(64, 2);
    const std::vector<uint8_t> data{0x00, 0x05, 0x07, 0xA5, 1};
    std::vector<uint8_t> crc(21);
    verbBuildCrc(crc.data(), std::vector<uint8_t>{0x00, 0x05, 0x2D, 0xA5, 1}.data());
    peer.addVerb(crc);
    peer.addVerb(data);
    uint8_t *verb = nullptr;
    EXPECT_EQ(s->sessRecvVerb(&verb), 113);
    std::string log = errorLog();
    EXPECT_NE(log.find("QRM1867E The CRC verb announced the verb "), std::string::npos) << log;

    crc[12] = 3; // a version this client does not know
    peer.addVerb(crc);
    peer.addVerb(data);
    EXPECT_EQ(s->sessRecvVerb(&verb), 0);
    EXPECT_EQ(verb[2], 0x07);
    log = errorLog();
    EXPECT_NE(log.find("QRM1871W The server sent a CRC verb of version 3, which is not "
                       "supported. CRC checking is set to level 0."),
              std::string::npos)
        << log;
    delete_SessionObject(s); // its close still talks to the peer
}

} // namespace
