// The recall restore objects' progress callback: what it counts, what it
// logs, and that a code it does not know is logged and answered, never the
// end of the process.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/tests/stream_fixture.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/migration/progress_callbacks.h"
#include "hsm/migration/stub_restore.h"
#include "messages/messages.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "testing/captured_output.h"
#include "testing/error_log.h"
#include "testing/test_catalogue.h"

namespace {

class RecallCallback : public ::testing::Test {
protected:
    void SetUp() override {
        dir = streamtest::makeTempDir("rcl-cb");
        ASSERT_FALSE(dir.empty());
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        log = dir + "/error.log";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        data.srcFsName = const_cast<char *>("/srv/hsmvol1");
        data.srcHl = const_cast<char *>("/dir");
        data.srcLl = const_cast<char *>("/file");
        data.attrib = &attrib;
        attrib.objSize = 1234567;
        cgInitRecallStatus(&record);
    }
    void TearDown() override {
        vudtest::closeErrorLog();
        nlterm();
        destroyNlsGlobalObject();
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        streamtest::run("rm -rf '" + dir + "'");
    }
    int call(int code, int rc = 0) {
        int answer = 0;
        out = vudtest::messagesOf(
            [&] { answer = RecallNotifyFunc(code, &data, &record, rc, 0, 0, 0); });
        return answer;
    }
    std::string errorLog() const {
        fflush(errorLogFile.stream);
        std::ifstream in(log);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir, log, out;
    rCallBackData data{};
    Attrib attrib{};
    clcRecallCallBackData_t record{};
};

TEST_F(RecallCallback, CountsRecalledAndFailedFiles) {
    struct Case {
        int code, rc;
        uint32_t recalled, failed;
    } cases[] = {
        {3, 0, 1, 0},   // restored
        {4, 12, 0, 1},  // failed
        {4, 159, 0, 0}, // refused by the server: shown, not counted
        {11, 0, 0, 1},  // data unavailable
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        memset(&hsmStatVar, 0, sizeof hsmStatVar);
        EXPECT_EQ(RC_CB_CONTINUE, call(c.code, c.rc));
        EXPECT_EQ(c.recalled, hsmStatVar.counter[HSM_STAT_RECALLED]);
        EXPECT_EQ(c.failed, hsmStatVar.counter[HSM_STAT_FAILED]);
    }
    EXPECT_NE(std::string::npos, errorLog().find("/srv/hsmvol1/dir/file"))
        << "the unavailable data is logged with the file's name";
}

// A code the callback does not handle: 14027 is logged with the name and
// the code, the restore goes on, and the process lives.
TEST_F(RecallCallback, UnknownCodeIsLoggedAndAnswered) {
    for (int code : {5, 6, 99}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(RECALL_CB_UNKNOWN_CODE, call(code));
    }
    const std::string text = errorLog();
    EXPECT_NE(std::string::npos, text.find("4027E")) << text;
    EXPECT_NE(std::string::npos, text.find("'/srv/hsmvol1/dir/file'")) << text;
    EXPECT_NE(std::string::npos, text.find("unexpected progress code 99")) << text;
}

// With a progress level the file's line shows its size and names; the
// timers made at the start go at the end.
TEST_F(RecallCallback, VerboseShowsTheFileAndCleansUp) {
    record.progressLevel = 4;
    HSMGlobalCB::GetHsmCB()->stdoutRedirected = 1; // no keyboard here
    EXPECT_EQ(RC_CB_CONTINUE, call(1));
    EXPECT_NE(nullptr, record.progressTimer);
    EXPECT_EQ(RC_CB_CONTINUE, call(2));
    EXPECT_NE(std::string::npos, out.find("1,234,567")) << out;
    EXPECT_NE(std::string::npos, out.find("/srv/hsmvol1/dir/file")) << out;
    EXPECT_EQ(attrib.objSize, record.totalSize);
    EXPECT_EQ(RC_CB_CONTINUE, call(9));
    EXPECT_EQ(nullptr, record.progressTimer);
    EXPECT_EQ(nullptr, record.keyboardTimer);
    HSMGlobalCB::GetHsmCB()->stdoutRedirected = 0;
}

TEST_F(RecallCallback, RecordStartsQuietUnlessVerbose) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    const int32_t saved = cb->verbose;
    for (int verbose : {0, 1}) {
        cb->verbose = verbose;
        clcRecallCallBackData_t r{};
        r.keyboardTimer = &r;
        cgInitRecallStatus(&r);
        EXPECT_EQ(verbose ? 4 : 0, r.progressLevel);
        EXPECT_EQ(nullptr, r.keyboardTimer);
    }
    cb->verbose = saved;
    cgInitRecallStatus(nullptr);
}

} // namespace
