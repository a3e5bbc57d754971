// Showing and logging messages: the console, the return code, the error,
// schedule and audit logs, and message events for the server.
#include "testing/build_paths.h"
#include "messages/tests/nls_fixture.h"

#include "foundation/global_rc.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <thread>
#include <unistd.h>

namespace {

// A regular expression, so isRecords() puts it in front of each text unescaped. The stamp it
// matches is 20 characters long with its closing blank, a length other tests here count on.
const std::string kStamp = R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d )";

// Matches a whole log content against lines, each a record "date time text".
::testing::AssertionResult isRecords(const std::string &content,
                                     const std::vector<std::string> &texts) {
    // Each text is escaped so that the dots and brackets in a message stand for themselves. The
    // "\n" is added here, so texts are given without their line end. The whole content must match:
    // an extra, missing or reordered record fails, and an empty list matches only an empty log.
    std::string pattern;
    for (const std::string &t : texts)
        pattern +=
            kStamp + std::regex_replace(t, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + "\n";
    if (std::regex_match(content, std::regex(pattern)))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "log content:\n" << content;
}

class ShowTest : public NlsFixture {
protected:
    void SetUp() override {
        NlsFixture::SetUp();
        compileEnglish();
        ASSERT_EQ(init(), 0);
    }

    // Reads the code gathered so far in the process-wide object; a test that shows several
    // messages in turn sees the highest one unless it clears it.
    static int rc() { return GlobalRC::Instance()->get(); }
};

// What one message is expected to do: the severity and text handed to the callback, the return
// code raised from a cleared state, and whether a record goes to the error log.
struct ShowCase {
    unsigned number;
    int severity;
    int rc;
    bool logged;
    std::string shown;
};

// Warnings raise 8, errors and severe messages 12, the rest 0. NLS_SEV_L is the odd one: it is
// logged but leaves the return code alone.
TEST_F(ShowTest, NlprintfShowsRaisesAndLogsBySeverity) {
    const ShowCase cases[] = {
        {1, NLS_SEV_I, 0, false, "QRM0001I one\n"},
        {12, NLS_SEV_T, 0, false, "plain text without prefix\n"},
        {10, NLS_SEV_W, 8, true, "QRM0010W Disk /d is 9% full.\n"},
        {11, NLS_SEV_E, 12, true, "QRM0011E 7 files\n"},
        {14, NLS_SEV_S, 12, true, "QRM0014S Severe x\n"},
        {15, NLS_SEV_L, 0, true, "Log only 5\n"},
    };
    for (const ShowCase &c : cases) {
        SCOPED_TRACE(c.number);
        nlsShown.clear();
        // Cleared for each row; otherwise the 12 of message 11 would still stand when message 15
        // expects 0.
        GlobalRC::Instance()->clearAllRC();
        std::string name = "err" + std::to_string(c.number) + ".log";
        openLog(errorLogFile, name);
        // The inserts differ in number and type, and a variadic call needs them written out, so
        // each message that takes inserts has its own call.
        switch (c.number) {
        case 10:
            nlprintf(10, "/d", 9);
            break;
        case 11:
            nlprintf(11, 7);
            break;
        case 14:
            nlprintf(14, "x");
            break;
        case 15:
            nlprintf(15, 5);
            break;
        default:
            nlprintf(c.number);
        }
        ASSERT_EQ(nlsShown.size(), 1u);
        EXPECT_EQ(nlsShown[0].severity, c.severity);
        EXPECT_EQ(nlsShown[0].text, c.shown);
        EXPECT_EQ(rc(), c.rc);
        // Closing writes out what is buffered before the file is read back. The pointer is cleared
        // so that no later message is written to a closed stream.
        fclose(errorLogFile.stream);
        errorLogFile.stream = nullptr;
        if (c.logged)
            EXPECT_TRUE(isRecords(readFile(name), {c.shown.substr(0, c.shown.size() - 1)}));
        else
            EXPECT_EQ(readFile(name), "");
    }
    // An unknown number shows and raises nothing.
    nlsShown.clear();
    GlobalRC::Instance()->clearAllRC();
    nlprintf(4242);
    EXPECT_TRUE(shownWith(NLS_SEV_I).empty());
    EXPECT_EQ(rc(), 0);
}

// An API client gets no console output and no callback, yet the return code is raised and the
// error log written as usual.
TEST_F(ShowTest, ApiClientShowsNothingOnTheConsole) {
    ASSERT_EQ(init("AMENG", ctCLAPI), 0);
    EXPECT_EQ(nlsGlobalObject.clientType, ctCLAPI);
    openLog(errorLogFile, "err.log");

    fflush(stderr);
    // Descriptor 2 is pointed at a file for the two calls and put back afterwards. The flush
    // before the switch keeps earlier output out of that file, and the flush before the restore
    // makes sure that anything printed in between lands in it.
    int saved = dup(2);
    int fd = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    nlfprintf(stderr, 11, 3);
    nlprintf(10, "/d", 1);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);

    EXPECT_EQ(readFile("stderr"), "");
    EXPECT_TRUE(nlsShown.empty());
    // The error raised 12, and the warning that follows, worth 8 alone, does not lower it.
    EXPECT_EQ(rc(), 12);
    EXPECT_TRUE(
        isRecords(readFile("err.log"), {"QRM0011E 3 files", "QRM0010W Disk /d is 1% full."}));

    // Another stream still gets the text.
    FILE *f = fopen(path("out").c_str(), "w");
    ASSERT_NE(f, nullptr);
    nlfprintf(f, 1);
    fclose(f);
    EXPECT_EQ(readFile("out"), "QRM0001I one\n");
}

TEST_F(ShowTest, ErrorLogRecords) {
    EXPECT_EQ(LogMsg("not opened"), 0);
    openLog(errorLogFile, "err.log");
    // The result is the length of the record: 20 for the stamp, 11 for the text and 1 for the line
    // end make 32. "line end\n" has 8 characters besides its own line end, which is not doubled,
    // so it gives 29, and "wide" gives 25.
    int n = LogMsg("no line end");
    EXPECT_EQ(LogMsg("line end\n"), n - 3);
    EXPECT_EQ(LogMsg(L"wide"), n - 7);
    SetMsgLoggingMode(0);
    EXPECT_EQ(LogMsg("while off"), 0);
    SetMsgLoggingMode(1);
    // A null text returns 109, as do a missing mutex and a missing global object further down. A
    // log that is not open or is switched off returns 0.
    EXPECT_EQ(LogMsg(static_cast<const char *>(nullptr)), 109);
    fflush(errorLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("err.log"), {"no line end", "line end", "wide"}));
    EXPECT_EQ(n, static_cast<int>(readFile("err.log").find('\n') + 1));

    // A failed write keeps errno and the next write is tried again.
    fclose(errorLogFile.stream);
    // A stream opened for reading makes the write fail with EBADF without needing a full disk or
    // special rights.
    errorLogFile.stream = fopen(path("err.log").c_str(), "r");
    EXPECT_EQ(LogMsg("lost"), 621);
    EXPECT_EQ(errorLogFile.lastError, static_cast<uint32_t>(EBADF));
    fclose(errorLogFile.stream);
    openLog(errorLogFile, "err.log");
    EXPECT_GT(LogMsg("again"), 0);

    // The order matters: nlterm() leaves the global object in place, so the first call meets an
    // object without its mutex and the second no object at all.
    nlterm();
    EXPECT_EQ(LogMsg("no mutex"), 109);
    destroyNlsGlobalObject();
    EXPECT_EQ(LogMsg("no object"), 109);
}

TEST_F(ShowTest, ScheduleLogJoinsPartsOfALine) {
    openLog(schedLogFile, "sched.log");
    // Text without a line end leaves the record open, so "b\n" is added to it with no stamp of its
    // own and the log holds one record "ab".
    LogSchedMsg("a");
    LogSchedMsg("b\n");
    LogSchedMsg(L"c\n");
    fflush(schedLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("sched.log"), {"ab", "c"}));
    // Back at 1 after a line end: the next text starts a new record with a stamp.
    EXPECT_EQ(nlsGlobalObject.schedLineStart, 1);
}

TEST_F(ShowTest, ScheduleModeCopiesShownMessages) {
    openLog(schedLogFile, "sched.log");
    nlprintf(1);
    // Message 1 was shown before the mode was on and so is missing from the log. Of the messages
    // shown after it, 2 and 3 are copied and 11025 is not.
    ScheduleMode = 1;
    nlprintf(2);
    nlprintf(11025);
    // The message being shown is still 11025.
    LogSchedMsg("skipped\n");
    nlprintf(3);
    fflush(schedLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("sched.log"), {"QRM0002I two", "QRM0003I three"}));
}

TEST_F(ShowTest, AuditLogRecords) {
    openLog(auditLogFile, "audit.log");
    // This has to be a writable array: the line end is cut off in the caller's own text, as the
    // comparison below shows.
    char text[] = "changed\n";
    EXPECT_EQ(LogAuditMsg(text), 0);
    EXPECT_STREQ(text, "changed");
    LogAuditMsg("kept");
    LogAuditMsg(L"wide\n");
    fflush(auditLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("audit.log"), {"changed", "kept", "wide"}));
}

TEST_F(ShowTest, AuditLogFailureStopsAuditingAndIsLogged) {
    openLog(errorLogFile, "err.log");
    snprintf(auditLogFile.path, sizeof auditLogFile.path, "%s", path("audit.log").c_str());
    // The file has to exist before it can be opened for reading, and the read-only stream is what
    // makes the audit write fail.
    std::fclose(std::fopen(auditLogFile.path, "w"));
    auditLogFile.stream = fopen(auditLogFile.path, "r");
    auditLogFile.opened = 1;
    LogAuditMsg("lost");
    // The failure marks the audit log as not open and leaves errno in lastError. The notice goes
    // out as an ordinary error message, which explains the return code 12 and the record in the
    // error log, opened beforehand for this purpose. It names the file from auditLogFile.path.
    EXPECT_EQ(auditLogFile.opened, 0u);
    EXPECT_EQ(auditLogFile.lastError, static_cast<uint32_t>(EBADF));
    EXPECT_EQ(rc(), 12);
    fflush(errorLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("err.log"),
                          {"QRM2046E Error writing to the audit log: " +
                           std::string(strerror(EBADF)) + " (errno = " + std::to_string(EBADF) +
                           "). Audit logging to '" + path("audit.log") + "' has been stopped."}));
    LogAuditMsg("not tried");
}

TEST_F(ShowTest, BinaryAuditLogHoldsUtf16Records) {
    openLog(auditLogFile, "audit.log");
    auditLogFile.binary = 1;
    // One character for each case: plain ASCII, one above 0x7F, and one beyond 16 bits that needs
    // a surrogate pair.
    const wchar_t text[] = {L'w', 0xE9, 0x1F600, L'\n', 0};
    LogAuditMsg(text);
    fflush(auditLogFile.stream);
    std::string bytes = readFile("audit.log");
    ASSERT_GE(bytes.size(), 2u * 21);
    // "MM/DD/YYYY HH:MM:SS " as UTF-16LE, then the text and one line end.
    for (size_t i = 0; i < 20; i++)
        EXPECT_EQ(bytes[2 * i + 1], '\0') << i;
    // The stamp takes 20 units of 2 bytes, so the text starts at byte 40. 0x1F600 less 0x10000 is
    // 0xF600, which splits into D83D and DE00, stored low byte first as 3d d8 00 de. The explicit
    // length 10 is needed because the expected bytes contain zeros.
    EXPECT_EQ(bytes.substr(40), std::string("w\0\xe9\0\x3d\xd8\x00\xde\n\0", 10));
}

TEST_F(ShowTest, FormattingAndLoggingVariants) {
    openLog(errorLogFile, "err.log");
    char *t = nullptr;
    // Formatting only: no return code, no log.
    EXPECT_EQ(nlsprintf(&t, 11, 2), 17);
    EXPECT_STREQ(t, "QRM0011E 2 files\n");
    vudFree(t, __FILE_NAME__, __LINE__);
    EXPECT_EQ(rc(), 0);
    // Formatting and logging.
    char *r = nlLogMessage(&t, 10, "/x", 50);
    // The returned pointer is the same text that was stored through the first argument, so it is
    // freed once only.
    EXPECT_EQ(r, t);
    EXPECT_STREQ(t, "QRM0010W Disk /x is 50% full.\n");
    vudFree(t, __FILE_NAME__, __LINE__);
    EXPECT_EQ(rc(), 8);
    // An informational message is formatted but leaves no record, so the log below holds just the
    // warning and the error.
    EXPECT_EQ(nlLogsprintf(&t, 1), 13);
    vudFree(t, __FILE_NAME__, __LINE__);
    wchar_t *w = nullptr;
    // For wide output the result counts characters, not bytes: 17, as for the char version.
    EXPECT_EQ(nlLogsprintf(&w, 11, 4), 17);
    EXPECT_EQ(std::wstring(w), L"QRM0011E 4 files\n");
    vudFree(w, __FILE_NAME__, __LINE__);
    EXPECT_EQ(rc(), 12);
    fflush(errorLogFile.stream);
    EXPECT_TRUE(
        isRecords(readFile("err.log"), {"QRM0010W Disk /x is 50% full.", "QRM0011E 4 files"}));

    // Nothing for a number the catalogue lacks.
    t = reinterpret_cast<char *>(1);
    EXPECT_EQ(nlEngsprintf(&t, 4242), 0);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(nlLogMessage(&t, 4242), nullptr);

    // With 0 as the third argument even a known message gives -1; with 1 it gives 0, and an
    // unknown number still gives -1.
    EXPECT_EQ(psLogNlsMsg(1, 4, 0), -1);
    EXPECT_EQ(psLogNlsMsg(1, 4, 1), 0);
    EXPECT_EQ(psLogNlsMsg(4242, 4, 1), -1);
}

// Formatting shares the insert area and logging the error log; under the
// message mutex concurrent threads get their own texts and whole records.
class ThreadedShowTest : public NlsFixture {
protected:
    void SetUp() override {
        // Thread mode is on before the fixture and the messages are initialised, and goes off only
        // after the base class has torn them down, so both run in the same mode.
        psSetThreadMode(1);
        NlsFixture::SetUp();
        compileEnglish();
        ASSERT_EQ(init(), 0);
    }
    void TearDown() override {
        NlsFixture::TearDown();
        psSetThreadMode(0);
    }
};

TEST_F(ThreadedShowTest, ConcurrentFormattingAndLogging) {
    openLog(errorLogFile, "err.log");
    constexpr int kThreads = 4, kRounds = 200;
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the vector needs no lock. It is read after all
    // threads have been joined.
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &wrong] {
            std::string name = "file" + std::to_string(t);
            for (int i = 0; i < kRounds; i++) {
                char *text = nullptr;
                nlMessage(&text, 20, name.c_str(), i);
                std::string expected =
                    "QRM0020I Wrote " + std::to_string(i) + " bytes to " + name + ".\n";
                if (!text || expected != text)
                    wrong[t]++;
                if (text) {
                    // The text belongs to this thread once nlMessage has returned it. It is logged
                    // in a separate step, so records of different threads may come in any order
                    // but must not mix.
                    LogMsg(text);
                    vudFree(text, __FILE_NAME__, __LINE__);
                }
            }
        });
    }
    for (std::thread &th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    fflush(errorLogFile.stream);
    std::string log = readFile("err.log");
    std::regex record(kStamp + R"(QRM0020I Wrote \d+ bytes to file\d\.\n)");
    size_t lines = 0;
    // Counts complete records wherever they stand; a record broken up by another thread would not
    // match. The count of line ends must be 800 as well, which rules out stray or partial lines
    // beside the good ones.
    for (std::sregex_iterator it(log.begin(), log.end(), record), end; it != end; ++it)
        lines++;
    EXPECT_EQ(lines, static_cast<size_t>(kThreads * kRounds));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), kThreads * kRounds);
}

// Event helpers: nlLogPrintf takes an argument list.
int logPrintf(eventLog_t *ev, unsigned char *data, unsigned avail, ...) {
    va_list ap;
    va_start(ap, avail);
    int n = nlLogPrintf(ev, data, avail, ap);
    va_end(ap);
    return n;
}

// The length is given because event data contains zero bytes, at which a plain C string would end.
std::string bytesOf(const unsigned char *p, size_t n) {
    return std::string(reinterpret_cast<const char *>(p), n);
}

TEST_F(ShowTest, EventItemsOfAPrintfBody) {
    eventLog_t ev = {13, 0, 0, 0, EVENT_INSERT_ITEMS};
    unsigned char data[256];
    int n = logPrintf(&ev, data, sizeof data, 70000u, -5, "dir", "str");
    // Each item is a 2-byte length that counts the whole item, a 2-byte type, then the data, high
    // byte first. 70000 is 0x11170, of which 0x1170 is kept; the three items take 6, 8 and 7
    // bytes, 21 in all. The literal is split before "dir" because the d would otherwise be read as
    // part of the hex escape.
    const std::string items("\x00\x06\x00\x02\x11\x70"         // %u: low 16 bits of 70000
                            "\x00\x08\x00\x03\xff\xff\xff\xfb" // %d: -5
                            "\x00\x07\x00\x05"
                            "dir", // %p: a string
                            21);
    ASSERT_GT(n, 21);
    EXPECT_EQ(bytesOf(data, 21), items);
    std::string text = bytesOf(data + 21, static_cast<size_t>(n) - 21);
    // For %p the item carries the string but the text shows an address, which changes from run to
    // run, so only the start and the end of the text are compared.
    EXPECT_EQ(text.rfind("QRM0013I Count 70000 of -5 in 0x", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 6), ", str\n");
    EXPECT_EQ(ev.msgSize, text.size());
    // Counts all four arguments, the last "str" included, although three items stand before the
    // text.
    EXPECT_EQ(ev.argCount, 4);
    EXPECT_EQ(ev.sevCode, 2);
    EXPECT_EQ(rc(), 0);
}

TEST_F(ShowTest, EventItemsOfAStructuredBody) {
    eventLog_t ev = {20, 0, 0, 0, EVENT_INSERT_ITEMS};
    unsigned char data[256];
    int n = logPrintf(&ev, data, sizeof data, "f.txt", 42);
    // Items follow the order of the arguments, name and then size, while the text puts the size
    // first. They take 9 and 8 bytes, and the text of 34 follows without a gap or a closing zero.
    const std::string expected("\x00\x09\x00\x05"
                               "f.txt"
                               "\x00\x08\x00\x03\x00\x00\x00\x2a"
                               "QRM0020I Wrote 42 bytes to f.txt.\n",
                               17 + 34);
    ASSERT_EQ(n, static_cast<int>(expected.size()));
    EXPECT_EQ(bytesOf(data, expected.size()), expected);
    EXPECT_EQ(ev.argCount, 2);

    // Without flag 8 only the text is placed.
    eventLog_t plain = {11, 0, 0, 0, 0};
    n = logPrintf(&plain, data, sizeof data, 5);
    EXPECT_EQ(bytesOf(data, static_cast<size_t>(n)), "QRM0011E 5 files\n");
    // The severity code in the event stays as it was set, yet the return code is still raised by
    // the error message.
    EXPECT_EQ(plain.sevCode, 0);
    EXPECT_EQ(rc(), 12);
}

TEST_F(ShowTest, EventThatDoesNotFitIsRefusedWithoutOverrun) {
    unsigned char data[64];
    // The whole event needs 51 bytes. With 10 the first item of 9 fits and the second does not;
    // with 30 both items fit, 17 bytes, but the text of 34 does not.
    for (unsigned avail : {10u, 30u}) {
        memset(data, 0xAA, sizeof data);
        eventLog_t ev = {20, 0, 0, 0, EVENT_INSERT_ITEMS};
        EXPECT_EQ(logPrintf(&ev, data, avail, "f.txt", 42), 0) << avail;
        // Bytes before avail may have been written even though the event is refused; from avail on
        // the fill pattern must be intact.
        for (size_t i = avail; i < sizeof data; i++)
            ASSERT_EQ(data[i], 0xAA) << avail << " " << i;
    }
    eventLog_t missing = {4242, 0, 0, 0, EVENT_INSERT_ITEMS};
    EXPECT_EQ(logPrintf(&missing, data, sizeof data), 0);
    // For an unknown number the result is 0 as well, but the buffer then starts with question
    // marks.
    EXPECT_EQ(bytesOf(data, 5), "?????");
}

TEST_F(ShowTest, EventOutputs) {
    openLog(errorLogFile, "err.log");
    eventLog_t ev = {1, 0, 0, 0, EVENT_ADD_NEWLINE | EVENT_TO_ERRORLOG | EVENT_TO_CALLBACK};
    unsigned char data[128];
    int n = logPrintf(&ev, data, sizeof data);
    EXPECT_EQ(bytesOf(data, static_cast<size_t>(n)), "QRM0001I one\n");
    ASSERT_EQ(nlsShown.size(), 1u);
    EXPECT_EQ(nlsShown[0].severity, NLS_SEV_I);
    // EVENT_ADD_NEWLINE adds a second line end to what the callback and the error log get; the
    // caller's buffer keeps the plain text. The flag also brings this informational message into
    // the error log, which nlprintf would not do.
    EXPECT_EQ(nlsShown[0].text, "QRM0001I one\n\n");
    fflush(errorLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("err.log"), {"QRM0001I one\n"}));
}

TEST(EventItems, OneItemPerType) {
    unsigned char data[32];
    unsigned char *p = data;
    wchar_t wc = L'x';
    // Each call moves p past the item it wrote and returns its size, so the items lie end to end:
    // 5, 6 and 4 bytes, 15 in all. Wide data is stored as one byte per character here, and the
    // unknown type 9 gives a bare 4-byte header.
    EXPECT_EQ(nlInsertItem(&p, data + sizeof data, EVENT_ITEM_CHAR, 1, &wc), 5);
    EXPECT_EQ(nlInsertItem(&p, data + sizeof data, EVENT_ITEM_STRING, 1, L"ab"), 6);
    EXPECT_EQ(nlInsertItem(&p, data + sizeof data, 9, 0, nullptr), 4);
    EXPECT_EQ(bytesOf(data, static_cast<size_t>(p - data)),
              std::string("\x00\x05\x00\x01x\x00\x06\x00\x05"
                          "ab\x00\x04\x00\x09",
                          15));
    // An item that does not fit is not written.
    unsigned char *q = data;
    int32_t v = 1;
    // An int32 item needs 4 bytes of header and 4 of data, one more than the 7 allowed. The
    // pointer must not move, so that the caller can go on from the same place.
    EXPECT_EQ(nlInsertItem(&q, data + 7, EVENT_ITEM_INT32, 0, &v), 0);
    EXPECT_EQ(q, data);
}

// What a program does at start: the product catalogue from the build tree,
// a warning on the console, the return code and one error-log line.
class ProductTest : public NlsFixture {};

TEST_F(ProductTest, CatalogueFromTheBuildTree) {
    nlsReturnInfo_t info;
    // Uses the catalogue directory of the build instead of a catalogue compiled by the test, so
    // the text compared below is the product's own.
    ASSERT_EQ(nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1, &info,
                     nullptr),
              0);
    openLog(errorLogFile, "err.log");
    nlprintf(102, "/some/repository");
    const std::string text = "QRM0102W Unable to open the message repository /some/repository. "
                             "The American English repository will be used instead.";
    // The console text ends in a line end and the expected record does not, since isRecords() adds
    // it.
    ASSERT_EQ(shownWith(NLS_SEV_W), std::vector<std::string>{text + "\n"});
    EXPECT_EQ(GlobalRC::Instance()->get(), 8);
    fflush(errorLogFile.stream);
    EXPECT_TRUE(isRecords(readFile("err.log"), {text}));
}

} // namespace
