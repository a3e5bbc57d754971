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
#include "session/comm_method.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "verbs/verb_test_peer.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SessionMessages : public ::testing::Test {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/sess_msg_XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        dir = dirTemplate;
        ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
        ASSERT_EQ(trBegin((dir + "/trace.out").c_str(), 0), 0);
        ASSERT_EQ(trEnable("SESSION -PREFIX -TIMESTAMP", 1), 0);
        ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
        nlsReturnInfo_t info;
        ASSERT_EQ(nlinit("AMENG", 10, VUD_BUILD_DIR "/messages/catalog", ctCLSpaceMGT, 1, 1, 1,
                         &info, nullptr),
                  0);
        errorLogFile.stream = fopen((dir + "/error.log").c_str(), "a");
        ASSERT_NE(errorLogFile.stream, nullptr);
        errorLogFile.opened = 1;
        errorLogFile.wrap = 0;
        errorLogFile.maximum = 0;
        mpPoolInit();
        commInitGlobalFuncTable();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(s, nullptr);
    }
    void TearDown() override {
        delete_SessionObject(s);
        commGlobalTerminate();
        commInitGlobalFuncTable();
        nlterm();
        destroyNlsGlobalObject();
        if (errorLogFile.stream)
            fclose(errorLogFile.stream);
        errorLogFile.stream = nullptr;
        errorLogFile.opened = 0;
        trReset(1);
        delete_TraceObject();
        std::filesystem::remove_all(dir);
    }
    std::string errorLog() {
        fflush(errorLogFile.stream);
        return slurp(dir + "/error.log");
    }
    std::string trace() { return slurp(dir + "/trace.out"); }

    std::string dir;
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
    s->sessSetUint8(61, 2); // object set: no listener of that name
    ASSERT_EQ(s->sessInit(), 0);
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
}

} // namespace
