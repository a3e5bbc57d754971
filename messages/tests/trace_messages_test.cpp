// Numbered messages and diagnostics in the trace, the error log and the
// error program, with the real message catalogue.
#include "messages/tests/nls_fixture.h"

#include "foundation/global_rc.h"
#include "messages/trace.h"

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TraceMessages : public NlsFixture {
protected:
    // The order matters: the base class creates the directory and the message object, the
    // catalogue must be compiled before init looks for it, and the error log opens in that same
    // directory.
    void SetUp() override {
        NlsFixture::SetUp();
        compileEnglish();
        ASSERT_EQ(init(), 0);
        openLog(errorLogFile, "err.log");
        ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    }

    // Undoes SetUp in reverse: the trace object goes first, while the message object, the error
    // log and the directory still exist.
    void TearDown() override {
        trReset(1);
        delete_TraceObject();
        NlsFixture::TearDown();
    }

    void begin(const char *classes) {
        ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
        // Switches everything off first, including the prefix and time stamp, so that the next
        // call leaves just the requested classes on and the expected text is exact.
        ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
        ASSERT_EQ(trEnable(classes, 0), 0);
    }

    // Returns what follows the last file header; 21 is the length of the marker "BEGINNING NEW
    // TRACE" with its two newlines. A begin call has to come first so that the marker is there.
    // The stream may already be closed, hence the test before flushing.
    std::string traceBody() {
        if (traceObj->stream)
            fflush(traceObj->stream);
        std::string c = readFile("t.out");
        return c.substr(c.rfind("BEGINNING NEW TRACE\n\n") + 21);
    }

    std::string errorLog() {
        // The log is written through a buffered stream of this same process, so it must be flushed
        // before the file is read back.
        fflush(errorLogFile.stream);
        return readFile("err.log");
    }

    static size_t count(const std::string &hay, const std::string &needle) {
        size_t n = 0;
        for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
            n++;
        return n;
    }

    // An executable script that appends its standard input to a file.
    std::string errorProgram(const std::string &out) {
        // The stream is a temporary, closed before chmod makes the script executable. The script
        // appends, so a second run would show up as repeated text in the output file.
        std::string p = path("errprog.sh");
        std::ofstream(p) << "#!/bin/sh\ncat >> '" << out << "'\n";
        chmod(p.c_str(), 0755);
        return p;
    }
};

// Message 10 formatted with "sda" and 95: %d%% becomes 95%, and the newline counts, which gives 31
// characters.
const char DISK_FULL[] = "QRM0010W Disk sda is 95% full.\n";

} // namespace

// The finished text holds "95% full", in which "% f" would be a conversion if it were used as a
// format again; comparing the whole line shows that it is not. The prefix is the base name padded
// to 20 columns and the line number in 4, yet the returned length leaves the prefix out.
TEST_F(TraceMessages, LoggedMessageIsTracedLiterallyWithItsSource) {
    begin("GENERAL PREFIX");
    errno = ENOLINK;
    int n = trNlsLogPrintf("/src/dir/caller.cpp", 77, TR_GENERAL, 10, "sda", 95);
    EXPECT_EQ(errno, ENOLINK);
    EXPECT_EQ(n, (int)strlen(DISK_FULL));
    EXPECT_EQ(traceBody(), std::string("caller.cpp          (  77): ") + DISK_FULL);
    EXPECT_EQ(count(errorLog(), DISK_FULL), 1u);
    EXPECT_GT(GlobalRC::Instance()->get(), 0);
}

TEST_F(TraceMessages, ErrorProgramGetsTheMessageWithoutTracing) {
    begin("GENERAL");
    std::string out = path("piped.txt");
    trSetErrorProg((errorProgram(out) + " --flag").c_str());
    // Flag value 2 is the error-program bit without the class bit, so GENERAL being on does not
    // trace the message. The return value is still the full message length.
    EXPECT_EQ(trNlsLogPrintf("a.cpp", 1, 2, 10, "sda", 95), (int)strlen(DISK_FULL));
    EXPECT_EQ(traceBody(), "");
    // Reading the output straight after the call relies on the program having finished by the time
    // the call returns.
    EXPECT_EQ(readFile("piped.txt"), DISK_FULL);
    EXPECT_EQ(count(errorLog(), DISK_FULL), 1u);

    // Without the error-program bit nothing is piped.
    trNlsLogPrintf("a.cpp", 1, 0, 10, "sdb", 1);
    EXPECT_EQ(readFile("piped.txt"), DISK_FULL);
}

TEST_F(TraceMessages, ErrorProgramFailureIsReportedOnce) {
    begin("GENERAL");
    std::string prog = path("not-executable");
    std::ofstream(prog) << "#!/bin/sh\n";
    chmod(prog.c_str(), 0644);
    trSetErrorProg(prog.c_str());
    // The case needs a file that may not be executed; where access permits it anyway, the failure
    // cannot be provoked and the test is skipped.
    if (access(prog.c_str(), X_OK) == 0)
        GTEST_SKIP() << "root may execute any file here";
    trNlsLogPrintf("a.cpp", 1, 2, 10, "sda", 95);
    trNlsLogPrintf("a.cpp", 1, 2, 10, "sda", 96);
    std::string log = errorLog();
    EXPECT_EQ(count(log, "QRM9293E The error program '" + prog + "' could not be run: "), 1u)
        << log;
    EXPECT_EQ(count(traceBody(), "QRM9293E"), 1u);
}

TEST_F(TraceMessages, ErrorRouteStreamTakesTheTextInsteadOfTheProgram) {
    begin("ERROR");
    std::string out = path("piped.txt");
    trSetErrorProg(errorProgram(out).c_str());
    FILE *route = fopen(path("route.txt").c_str(), "w");
    ASSERT_NE(route, nullptr);
    trRouteErrToFile(route);
    trNlsLogPrintf("a.cpp", 1, 2, 10, "sda", 95);
    // Closing flushes the routed text for the comparison below. The route is then reset, so that
    // nothing later is sent to a closed stream.
    fclose(route);
    trRouteErrToFile(nullptr);
    EXPECT_EQ(readFile("route.txt"), DISK_FULL);
    // The script creates this file on its first run, so its absence shows that the program was
    // never started.
    EXPECT_FALSE(access(out.c_str(), F_OK) == 0);
    EXPECT_EQ(traceBody(), DISK_FULL);
}

TEST_F(TraceMessages, FiveDigitMessageGoesToTheLogWithItsSource) {
    begin("ERROR PREFIX");
    char *shownText = nullptr;
    // The expected text comes from the catalogue itself. The buffer belongs to the caller, so it
    // is copied and then released with VUD_FREE.
    nlMessage(&shownText, 12345);
    ASSERT_NE(shownText, nullptr);
    const std::string text = shownText;
    VUD_FREE(shownText);
    EXPECT_EQ(trNlsLogPrintf("b.cpp", 3, 0, 12345), (int)text.size());
    std::string line = "b.cpp               (   3): " + text;
    EXPECT_EQ(count(errorLog(), line), 1u);
    EXPECT_EQ(traceBody(), line);

    // Without trace output it is still logged.
    trStopTracing();
    // The return value counts traced text only, so it is 0 here although the message reaches the
    // log.
    EXPECT_EQ(trNlsLogPrintf("b.cpp", 4, 0, 12345), 0);
    EXPECT_EQ(count(errorLog(), "b.cpp               (   4): " + text), 1u);
}

TEST_F(TraceMessages, NumberedMessageIntoTheTraceOnly) {
    begin("PREFIX");
    EXPECT_GT(trNlsPrintf("c.cpp", 9, 1), 0);
    EXPECT_EQ(traceBody(), "c.cpp               (   9): QRM0001I one\n");
    trStopTracing();
    EXPECT_EQ(trNlsPrintf("c.cpp", 9, 2), 0);
}

TEST_F(TraceMessages, DiagnosticReachesTheErrorLogUnlessDisabled) {
    begin("PREFIX");
    EXPECT_EQ(trLogDiagMsg("d.cpp", 5, 0, "lost %d\n", 1), 0); // not traced: no class
    EXPECT_EQ(count(errorLog(), "QRM0361I DIAG: d.cpp               (   5): lost 1\n"), 1u);
    EXPECT_EQ(traceBody(), "");

    TEST_DISABLE_DIAG_LOGMSGS.set = 1;
    EXPECT_GT(trLogDiagMsg("d.cpp", 6, 1, "traced only\n"), 0);
    EXPECT_EQ(count(errorLog(), "traced only"), 0u);
    EXPECT_EQ(traceBody(), "d.cpp               (   6): traced only\n");
}

TEST_F(TraceMessages, SymbolicLinkAsTraceFileIsReportedAndLogged) {
    std::string target = path("precious");
    std::ofstream(target) << "x";
    ASSERT_EQ(symlink(target.c_str(), path("link").c_str()), 0);
    // Drops anything shown during set-up, so the counts below cover only the call under test.
    nlsShown.clear();
    EXPECT_EQ(trSetTraceFileName(path("link").c_str()), 959);
    std::string shown;
    for (const Shown &s : nlsShown)
        shown += s.text;
    std::string m1193 = "QRM1193E The trace file '" + path("link") + "' is a symbolic link";
    std::string m1190 = "QRM1190I The symbolic link '" + path("link") + "' pointing to '" + target +
                        "' has been removed.\n";
    EXPECT_EQ(count(shown, m1193), 1u) << shown;
    EXPECT_EQ(count(shown, m1190), 1u) << shown;
    std::string log = errorLog();
    EXPECT_EQ(count(log, m1193), 1u) << log;
    EXPECT_EQ(count(log, m1190), 1u) << log;
}

TEST_F(TraceMessages, StatusListsClassesUnderTheCatalogueHeading) {
    ASSERT_EQ(trEnable("ERROR -PREFIX -TIMESTAMP", 0), 0);
    char buf[4096];
    trStatus('e', buf);
    std::string s(buf);
    EXPECT_NE(s.find("  TRACE STATUS: Disabled\n\nTrace classes that are enabled:\n  ERROR\n"),
              std::string::npos)
        << s;
    // The leading blanks and the newline make this match a whole list line, not a class name that
    // merely contains FS.
    EXPECT_EQ(s.find("  FS\n"), std::string::npos);
}
