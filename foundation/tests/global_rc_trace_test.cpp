// What the process return code writes to the trace.
#include "foundation/global_rc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "foundation/tests/global_rc_test_access.h"
#include "messages/trace.h"

namespace {

// A trace file without line prefixes in a private directory, and cleared codes.
class GlobalRCTraceTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dirTemplate[] = "/tmp/global_rc_trace_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(dirTemplate));
        dir = dirTemplate;
        g = GlobalRC::Instance();
        // Done before the trace object exists, so this clear leaves no lines in the trace that the
        // tests compare.
        g->clearAllRC();
        ASSERT_EQ(0, new_TraceObject(ctCLSpaceMGT, 0, nullptr));
        ASSERT_EQ(0, trBegin((dir + "/trace.out").c_str(), 0));
        // Prefixes and time stamps differ from run to run; without them the traced lines can be
        // compared as exact text.
        ASSERT_EQ(0, trEnable("-PREFIX -TIMESTAMP", 1));
    }
    void TearDown() override {
        // Tracing is shut down before its object is deleted, and the codes are cleared after that,
        // so the clear is no longer traced.
        trReset(1);
        delete_TraceObject();
        GlobalRC::Instance()->clearAllRC();
        std::filesystem::remove_all(dir);
    }
    std::string traceText() {
        // Closing first brings everything traced so far into the file. Tracing ends here, so a
        // test reads the text once, after its last operation.
        trClose(0);
        std::ifstream in(dir + "/trace.out");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The lines traced after the trace file's header.
    std::string tracedLines() {
        std::string text = traceText();
        const std::string headerEnd = "BEGINNING NEW TRACE\n\n";
        size_t at = text.find(headerEnd);
        // Without the marker the whole text is returned, so a failed comparison shows what the
        // file really held.
        return at == std::string::npos ? text : text.substr(at + headerEnd.size());
    }

    std::string dir;
    GlobalRC *g = nullptr;
};

TEST_F(GlobalRCTraceTest, RaiseIsTracedWithOldAndNewValues) {
    // EXTRC alone reports only real changes, so three calls to set leave two entries: 0 to 4, then
    // 4 to 12.
    ASSERT_EQ(0, trEnable("EXTRC", 1));
    g->set(1086);
    g->set(1086); // no raise, no trace
    g->set(9999);
    EXPECT_EQ("msgNum = 1086 changed the Global RC.\n"
              "Old values: rc = 0, rcMacroMax = 0, rcMax = 0.\n"
              "New values: rc = 4, rcMacroMax = 4, rcMax = 4.\n"
              "msgNum = 9999 changed the Global RC.\n"
              "Old values: rc = 4, rcMacroMax = 4, rcMax = 4.\n"
              "New values: rc = 12, rcMacroMax = 12, rcMax = 12.\n",
              tracedLines());
}

TEST_F(GlobalRCTraceTest, DetailTracesEveryOperationWithItsValues) {
    // EXTRC stays off, so the lines about a changed code are absent here. The getters are traced
    // too, which makes the order of the four calls part of the expected text.
    ASSERT_EQ(0, trEnable("EXTRC_DETAIL", 1));
    g->set(9999);
    g->getMax();
    g->clearMacroRC();
    g->get();
    EXPECT_EQ("GlobalrC::set() entry.\n"
              "msgNum = 9999.\n"
              "Before processing, rc = 0, rcMacroMax = 0, rcMax = 0.\n"
              "msgRC = 12.\n"
              "After processing, rc = 12, rcMacroMax = 12, rcMax = 12.\n"
              "GlobalrC::set() exit.\n"
              "GlobalrC::getMax() entry.\n"
              "rcMax = 12.\n"
              "GlobalrC::getMax() exit.\n"
              "GlobalrC::clearMacroRC() entry.\n"
              "Before processing, rc = 12, rcMacroMax = 12.\n"
              "After processing, rc = 0, rcMacroMax = 0.\n"
              "GlobalrC::clearMacroRC() exit.\n"
              "GlobalrC::get() entry.\n"
              "rc = 0.\n"
              "GlobalrC::get() exit.\n",
              tracedLines());
}

TEST_F(GlobalRCTraceTest, MissingMutexIsTraced) {
    ASSERT_EQ(0, trEnable("EXTRC", 1));
    MutexDesc *saved = GlobalRCTestAccess::mutexOf(g);
    GlobalRCTestAccess::mutexOf(g) = nullptr;
    EXPECT_EQ(0, g->set(9999));
    // The mutex goes back before the checks, so a failing check cannot leave the shared object
    // without it for the clear in TearDown.
    GlobalRCTestAccess::mutexOf(g) = saved;
    // Showing message 9999 may come back through set and trace once more.
    std::string lines = tracedLines();
    // Only the start of the trace is fixed, which allows for a repeated line. The next check makes
    // sure that no change of the code was reported.
    EXPECT_EQ(0u, lines.find("Unable to acquire global rc mutex\n")) << lines;
    EXPECT_EQ(std::string::npos, lines.find("changed the Global RC")) << lines;
}

} // namespace
