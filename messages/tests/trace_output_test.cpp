// Composing and writing trace lines, dumps and diagnostics.
#include "messages/tests/trace_fixture.h"

#include "platform/thread_manager.h"
#include "vserver/core/anchor.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

namespace {

class TraceOutput : public TraceFixture {
protected:
    // Opens a plain trace file with exactly the given classes on.
    void begin(const char *classes) {
        ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
        ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
        ASSERT_EQ(trEnable(classes, 0), 0);
    }

    // The text written after the file header.
    std::string body() {
        // Needs an open trace stream, so it has to be called before the trace is closed. The
        // offset 21 skips the marker and its two newlines.
        fflush(traceObj->stream);
        std::string c = readFile(path("t.out"));
        return c.substr(c.rfind("BEGINNING NEW TRACE\n\n") + 21);
    }
};

// Builds an address the way the dump prints it: lower-case hex, padded to at least six digits and
// never cut, so 0x1234 becomes 0x001234.
std::string pointerText(const void *p) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%06lx", (unsigned long)(uintptr_t)p);
    return buf;
}

} // namespace

TEST_F(TraceOutput, LinePrefixes) {
    char pid[16];
    // The process id is padded with zeros to at least six digits, so 123 appears as 000123.
    snprintf(pid, sizeof pid, "%.6u", (unsigned)getpid());
    std::string ts = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3} )";
    struct Case {
        const char *classes;
        std::string pattern;
    } cases[] = {
        {"GENERAL", "text 1\n"},
        {"PREFIX", "src\\.cpp             \\(  12\\): text 1\n"},
        {"CLIENTTYPE", "\\[ctCLSpaceMGT\\]text 1\n"},
        {"PID", "\\[" + std::string(pid) + "\\] : text 1\n"},
        {"TIMESTAMP", ts + ": text 1\n"},
        {"TIMESTAMP CLIENTTYPE PREFIX",
         ts + "\\[ctCLSpaceMGT\\]: src\\.cpp             \\(  12\\): text 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.classes);
        trReset(1);
        begin(c.classes);
        // The result counts the message only: "text 1" and its newline make 7, whichever prefixes
        // are on.
        EXPECT_EQ(trPrintf("/some/dir/src.cpp", 12, "text %d\n", 1), 7);
        std::string b = body();
        // regex_match has to cover the whole body, so any extra prefix or stray line fails the
        // case.
        EXPECT_TRUE(std::regex_match(b, std::regex(c.pattern))) << b;
    }
}

TEST_F(TraceOutput, ThreadBannerBeforeTheFirstLineOfEachNewThread) {
    delete_TraceObject();
    // The new object is given this thread's id as the current one, which is why "main 1" is
    // expected without a banner.
    new_TraceObject(ctCLSpaceMGT, (unsigned long)pthread_self(), trTIDProc);
    begin("TID");
    trPrintf("a.cpp", 1, "main 1\n");
    unsigned long worker = 0;
    std::thread t([&] {
        worker = (unsigned long)pthread_self();
        trPrintf("a.cpp", 2, "worker 1\n");
        trPrintf("a.cpp", 3, "worker 2\n");
    });
    // The join also makes the worker's id, written inside the thread, available for the expected
    // text below.
    t.join();
    trPrintf("a.cpp", 4, "main 2\n");

    std::string self = "[" + std::to_string((unsigned long)pthread_self()) + "] : ";
    std::string other = "[" + std::to_string(worker) + "] : ";
    // The text before the arrow fills 49 columns: 29 blanks, 10 for "New thread" and 10 for the
    // number. With the leading newline, 16 equal signs, the arrow head and the final newline that
    // makes 68.
    std::string banner = "\n" + std::string(29, ' ') + "New thread         0================>\n";
    EXPECT_EQ(banner.size(), 68u);
    // A banner appears when the writing thread differs from the previous one: before "worker 1"
    // and again before "main 2", but not before "worker 2".
    EXPECT_EQ(body(), self + "main 1\n" + banner + other + "worker 1\n" + other + "worker 2\n" +
                          banner + self + "main 2\n");
}

TEST_F(TraceOutput, ThreadBannerNamesTheThreadOfTheThreadManager) {
    Thread_o mgr{};
    mgr.thrd_returnThreadName = [](Thread_o *) -> const char * { return "Recall worker"; };
    mgr.thrd_getTable_id = [](Thread_o *) { return 7; };
    ZolAnchor anchor;
    anchor.slot[0] = &mgr;
    GAnchorP = &anchor;
    delete_TraceObject();
    // Thread id 0 makes the calling thread count as new, so the first trTIDProc call produces a
    // banner.
    new_TraceObject(ctDIJavaGUI, 0, trTIDProc);
    char banner[128], prefix[64];
    int n = trTIDProc(banner, prefix);
    // The anchor lives on this stack frame, so the global pointer is withdrawn as soon as the
    // banner has been built.
    GAnchorP = nullptr;
    // The name takes more room, so there are fewer blanks: 19, then 26 for the name with "thread
    // Agent", then 4 for the number, again 49 columns before the arrow.
    EXPECT_EQ(std::string(banner),
              "\n" + std::string(19, ' ') + "Recall worker thread Agent   7================>\n");
    EXPECT_EQ(n, (int)strlen(prefix));
    trTIDProc(banner, prefix); // same thread: no banner
    EXPECT_STREQ(banner, "");
}

TEST_F(TraceOutput, ConsoleCallbackGetsTextWithoutTimeStamp) {
    // Static because a lambda without captures, as a plain callback needs, can reach only static
    // data; it is cleared in case the test is repeated in one process.
    static std::vector<std::pair<int, std::string>> calls;
    calls.clear();
    auto cb = [](trConsoleMsg_t kind, const char *text, void *user) {
        calls.emplace_back(kind, text);
        // The user pointer carries the answer, so the test switches from accepting (0) to refusing
        // (1) by changing one variable.
        return *static_cast<int *>(user);
    };
    int accept = 0;
    trInstallConsoleCallback(cb, &accept);
    testing::internal::CaptureStdout();
    ASSERT_EQ(trBegin("CONSOLE", 0), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Tracing to stderr\n");
    ASSERT_EQ(trEnable("GENERAL -PREFIX", 0), 0); // TIMESTAMP stays on
    trPrintf("c.cpp", 1, "hello\n");
    trClose(0);
    // Opening and closing the console are reported through the same callback as the text, hence
    // three calls for one printed line.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].first, trConsoleOpen);
    EXPECT_EQ(calls[1], std::make_pair((int)trConsoleText, std::string("hello\n")));
    EXPECT_EQ(calls[2].first, trConsoleClose);

    // A refusing callback leaves console mode off.
    trReset(0);
    calls.clear();
    accept = 1;
    // The name is accepted in lower case too. A refusal does not make trBegin fail; it shows only
    // in the console mode and in trCanOutPut.
    ASSERT_EQ(trBegin("console", 0), 0);
    EXPECT_EQ(traceObj->consoleMode, 0);
    EXPECT_EQ(trCanOutPut(), 0);
}

TEST_F(TraceOutput, FormattedDumpPadsTheShortLastLine) {
    begin("GENERAL");
    unsigned char data[20];
    // Bytes 0 to 15 become the letters A to P and bytes 16 to 19 the values 0 to 3. That gives one
    // full line of 16 and a short one of 4.
    for (int i = 0; i < 20; i++)
        data[i] = (unsigned char)(i < 16 ? 'A' + i : i - 16);
    // Replaces the D with a blank, hex 20, which the text column must show as a dot just like an
    // unprintable byte.
    data[3] = ' ';
    trPrintFormattedDump(data, 20, 16);
    char second[32];
    // Later lines carry the address in another form than the first: eight upper-case hex digits
    // without 0x.
    snprintf(second, sizeof second, "\n%08lX: ", (unsigned long)(uintptr_t)(data + 16));
    // The end of the range is exclusive, data + 20. The short line lacks 12 bytes of 3 columns
    // each, so 36 blanks keep its text column aligned.
    std::string expected = "\nDumping Memory Range " + pointerText(data) + " - " +
                           pointerText(data + 20) + " (20 Bytes)\n\n" + "\n\n" + pointerText(data) +
                           ": " +
                           "41 42 43 20 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50     ABC.EFGHIJKLMNOP" +
                           second + "00 01 02 03 " + std::string(12 * 3, ' ') + "    ....\n\n";
    EXPECT_EQ(body(), expected);
}

TEST_F(TraceOutput, ByteBuffersInEachForm) {
    // Which bytes are printable is the character type's business: pin it to
    // the C locale, whatever an earlier test in this process set.
    std::string savedCtype = setlocale(LC_CTYPE, nullptr);
    setlocale(LC_CTYPE, "C");
    // Restores the locale from a destructor, so it happens on every way out of the test. The name
    // is held as a string because later setlocale calls may overwrite the returned buffer.
    struct RestoreCtype {
        std::string name;
        ~RestoreCtype() { setlocale(LC_CTYPE, name.c_str()); }
    } restore{savedCtype};
    unsigned char text[] = {'a', 0x01, 'Z', 0xFF};
    // In EBCDIC these are A, 1, a blank and a zero byte, so the expected text is "A1 ." with the
    // blank kept and the zero shown as a dot.
    unsigned char ebcdic[] = {0xC1, 0xF1, 0x40, 0x00};
    unsigned char forty[40];
    for (int i = 0; i < 40; i++)
        forty[i] = (unsigned char)i;
    std::string grouped;
    // Groups of four bytes are separated by a blank, and after 32 bytes by a blank and a newline.
    // For 40 bytes that is eight groups, a line break and two more groups, with nothing after the
    // last.
    for (int i = 0; i < 40; i++) {
        if (i && i % 4 == 0)
            grouped += (i % 32 == 0) ? " \n" : " ";
        char h[3];
        snprintf(h, sizeof h, "%.2X", i);
        grouped += h;
    }
    struct Case {
        unsigned char *bytes;
        int length;
        CharForm form;
        std::string expected;
    } cases[] = {
        {text, 4, cfASCII, "a.Z."},    {text, 4, cfHex, "61015AFF"},     {text, 0, cfHex, ""},
        {ebcdic, 4, cfEBCDIC, "A1 ."}, {forty, 40, cfHexGroup, grouped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        // Each form is written to a plain and to a wrapping file. The size limit is set after the
        // reset and before the file is opened, and the text must be identical.
        for (int wrap = 0; wrap < 2; wrap++) {
            trReset(1);
            if (wrap)
                trSetMaxTraceSize(1);
            begin("GENERAL");
            trPrintStr(c.bytes, c.length, c.form);
            EXPECT_EQ(body(), c.expected) << (wrap ? "wrapping file" : "plain file");
        }
    }
}

TEST_F(TraceOutput, OverlongLineIsCutToTheLineBuffer) {
    begin("GENERAL");
    std::string big(6000, 'q');
    // One place of the line buffer is left for the terminator, so 6000 characters are cut to
    // TR_LINE_SIZE - 1 and the result reports the cut length.
    EXPECT_EQ(trPrintf("a.cpp", 1, "%s", big.c_str()), (int)TR_LINE_SIZE - 1);
    EXPECT_EQ(body(), std::string(TR_LINE_SIZE - 1, 'q'));

    trReset(1);
    begin("PREFIX");
    EXPECT_EQ(trPrintf("a.cpp", 1, L"%ls", std::wstring(6000, L'w').c_str()), -1);
    std::string b = body();
    // An overlong wide text returns -1 but its cut line is still written. The limit covers the
    // prefix as well: 28 columns, made of 20 for the name and 8 for the line number part.
    EXPECT_EQ(b.size(), TR_LINE_SIZE - 1);
    EXPECT_EQ(b.substr(0, 28), "a.cpp               (   1): ");
}

TEST_F(TraceOutput, WriteFailureDisablesTracingAndKeepsErrno) {
    // On Linux /dev/full can be opened, but writes to it fail with ENOSPC. That is why trBegin
    // succeeds and the failure appears only once text is written.
    ASSERT_EQ(trBegin("/dev/full", 0), 0);
    ASSERT_EQ(trEnable("GENERAL", 0), 0);
    testing::internal::CaptureStdout();
    // EXDEV is not what the failing write would set, so finding it afterwards shows that errno was
    // saved and restored.
    errno = EXDEV;
    trPrintf("a.cpp", 1, "lost\n");
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Unable to write to trace file /dev/full. Tracing disabled.\n");
    EXPECT_EQ(trCanOutPut(), 0);
    EXPECT_EQ(trIsStarted(), 0);
}

TEST_F(TraceOutput, DiagnosticIsTracedForErrorOrAClassFlag) {
    struct Case {
        const char *classes;
        unsigned char flags;
        bool traced;
    } cases[] = {
        {"GENERAL", 1, true},                         // the caller's class flag is on
        {"GENERAL", 0, false}, {"GENERAL", 2, false}, // the error-program bit alone does not trace
        {"ERROR", 2, true},    {"ERROR PREFIX", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.classes << " " << (int)c.flags);
        trReset(1);
        begin(c.classes);
        errno = ENOEXEC;
        // The percent sign arrives in an argument, and "% d" would be a conversion, so the
        // finished text must not be formatted a second time.
        int n = trLogDiagMsg("d.cpp", 5, c.flags, "%s\n", "100% done");
        EXPECT_EQ(errno, ENOEXEC);
        std::string line = TR_PREFIX ? "d.cpp               (   5): 100% done\n" : "100% done\n";
        EXPECT_EQ(body(), c.traced ? line : "");
        // Unlike trPrintf, the result includes the source prefix: 28 columns plus 10 characters
        // give 38 in the "ERROR PREFIX" case.
        EXPECT_EQ(n, c.traced ? (int)line.size() : 0);
    }
}

TEST_F(TraceOutput, DiagnosticWithoutTraceAndWithoutLogIsDropped) {
    TEST_DISABLE_DIAG_LOGMSGS.set = 1;
    // The class flag is set, but no trace has been begun and the log is disabled, so the
    // diagnostic has nowhere to go and 0 is returned.
    EXPECT_EQ(trLogDiagMsg("d.cpp", 5, 1, "nothing\n"), 0);
    begin("ERROR");
    EXPECT_EQ(trLogDiagMsg("d.cpp", 5, 1, "traced\n"), 7);
    EXPECT_EQ(trLogDiagMsg("d.cpp", 5, 1, L"wide %d\n", 3), 7);
    EXPECT_EQ(body(), "traced\nwide 3\n");
}

TEST_F(TraceOutput, StatusLogStartsTheTraceWithoutSourcePrefixes) {
    char used[2048];
    // Without a directory the call fails with 109; the next call succeeds, so the failure leaves
    // nothing behind that blocks a later start.
    EXPECT_EQ(trInitializeStatusLog(nullptr, "s.log", used), 109);
    EXPECT_EQ(trInitializeStatusLog(dir.c_str(), "s.log", used), 0);
    EXPECT_EQ(std::string(used), path("s.log"));
    EXPECT_EQ(TR_STATUS_LOG, 1);
    EXPECT_EQ(TR_PREFIX, 0);
    EXPECT_TRUE(exists(path("s.log")));
    EXPECT_EQ(trIsStarted(), 1);

    // With tracing started, the status log shares the trace file.
    EXPECT_EQ(trInitializeStatusLog(dir.c_str(), "other.log", used), 0);
    // The buffer reports the file really in use, not the one asked for.
    EXPECT_EQ(std::string(used), path("s.log"));
    EXPECT_FALSE(exists(path("other.log")));
}

// Every line between the wrap start and the end marker is whole.
static void expectWholeLines(const std::string &c, const std::string &skip) {
    size_t headerEnd = c.find("\n\n") + 2;
    // The header holds the next write position as an offset from the start of the file, so it
    // indexes the content directly. The 14-character end marker must stand exactly there.
    unsigned long long next = std::stoull(c.substr(12, 12));
    ASSERT_EQ(c.substr(next, 14), "\nEND OF DATA\n\n");
    // Checks only the text from the header to the marker. What follows the marker can be left from
    // the previous pass and may start in the middle of a line.
    std::string newest = c.substr(headerEnd, next - headerEnd);
    if (newest.rfind(skip, 0) == 0)
        newest = newest.substr(skip.size());
    std::regex line("T([0-3])-\\d{5}([a-d]{94})");
    std::istringstream in(newest);
    std::string l;
    size_t lines = 0;
    while (std::getline(in, l)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        // The letter must belong to the thread number, so T2 needs 94 times c. A line pieced
        // together from two writers fails even if its length is right.
        EXPECT_EQ(m[2].str(), std::string(94, (char)('a' + (m[1].str()[0] - '0'))));
        lines++;
    }
    // Keeps the check from passing on a segment without lines.
    EXPECT_GT(lines, 0u);
}

static void writeFromFourThreads(int lines) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, lines] {
            std::string fill(94, (char)('a' + t));
            for (int i = 0; i < lines; i++)
                trPrintf("w.cpp", 1, "T%d-%05d%s\n", t, i, fill.c_str());
        });
    for (std::thread &t : threads)
        t.join();
}

TEST_F(TraceOutput, ConcurrentWritersKeepLinesWholeInAWrappingFile) {
    delete_TraceObject();
    // The object is deleted, the thread mode switched on and a new object made, so that it is
    // created under the threaded mode. TearDown switches the mode off again.
    psSetThreadMode(1);
    new_TraceObject(ctCLSpaceMGT, 0, nullptr);
    trSetMaxTraceSize(1);
    begin("GENERAL");
    // Each line has 103 bytes with its newline, so 4 times 3000 lines give 1,236,000 bytes, more
    // than the limit of 1,048,576, and the file has to wrap.
    writeFromFourThreads(3000);
    std::string c = readFile(path("t.out"));
    ASSERT_LE(c.size(), 1048576u);
    ASSERT_NE(c.find("\nContinued at beginning of file\n\n"), std::string::npos);
    expectWholeLines(c, "");
}

// Many segment switches while four threads write: no writer touches the
// stream outside its turn (a switch closes it), so no write fails, tracing
// stays on and every line of the last segment is whole.
TEST_F(TraceOutput, ConcurrentWritersOutlastManySegmentSwitches) {
    delete_TraceObject();
    psSetThreadMode(1);
    new_TraceObject(ctCLSpaceMGT, 0, nullptr);
    trSetMaxTraceSize(3);
    trSetMaxTraceSegSize(1);
    begin("GENERAL");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t] {
            std::string fill(94, (char)('a' + t));
            for (int i = 0; i < 25000; i++) {
                trPrintf("w.cpp", 1, "T%d-%05d%s\n", t, i % 100000, fill.c_str());
                // Every 500th round also writes through trOutTrMessage, so both ways into the
                // stream compete; the text has the shape expectWholeLines accepts.
                if (i % 500 == 0)
                    trOutTrMessage(("T" + std::to_string(t) + "-00000" + fill + "\n").c_str());
                std::this_thread::yield(); // often outside the turn, as busy writers are
            }
        });
    for (std::thread &t : threads)
        t.join();
    // About ten megabytes: segments 1, 2, 3 over and over.
    std::string name = trGetTraceFileName();
    // If a failed write had switched tracing off, the name would no longer carry the segment
    // suffix.
    ASSERT_EQ(name.rfind(path("t.out."), 0), 0u) << "tracing was reset: " << name;
    int segment = name.back() - '0';
    // Segments follow each other in a ring: segment 1 continues from 3, and segment 2 from 1.
    std::string from = "Continued from end of segment " +
                       std::to_string(segment == 1 ? 3 : segment - 1) + "\n\n";
    expectWholeLines(readFile(name), from);
}

TEST_F(TraceOutput, ConcurrentWritersSwitchSegmentsInsideOneTurn) {
    delete_TraceObject();
    psSetThreadMode(1);
    new_TraceObject(ctCLSpaceMGT, 0, nullptr);
    trSetMaxTraceSize(2);
    trSetMaxTraceSegSize(1);
    begin("GENERAL");
    // 4 times 3200 lines of 103 bytes are 1,318,400 bytes: more than one segment of a megabyte but
    // less than two, so the writers switch once and end in t.out.2.
    writeFromFourThreads(3200);
    EXPECT_STREQ(trGetTraceFileName(), path("t.out.2").c_str());
    expectWholeLines(readFile(path("t.out.2")), "Continued from end of segment 1\n\n");
    // Closing from another thread waits for the writers' turns.
    std::thread closer([] { trReset(1); });
    closer.join();
    std::string two = readFile(path("t.out.2"));
    // Closing leaves its own end marker as the last 22 characters of the file.
    EXPECT_EQ(two.substr(two.size() - 22), "\nEND OF DATA - close\n\n");
}
