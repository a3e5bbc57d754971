// Console input: passwords read from a real (pseudo-)terminal, replies
// matched against response letters, the console size, the wait callback,
// the administrative prompt and the small hooks.
#include "options/tests/console_test_support.h"

#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include "foundation/dates.h"
#include "foundation/guarded_memory.h"
#include "options/console_input.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_object.h"

namespace {

// Gives the echo setting of standard input as text, so that a test can append it to its result and
// compare one string. If tcgetattr fails, as it does on a pipe or a file, the answer is
// "no-terminal" rather than a guess about the flag.
std::string echoState() {
    struct termios mode;
    if (tcgetattr(STDIN_FILENO, &mode) != 0)
        return "no-terminal";
    return (mode.c_lflag & ECHO) ? "echo-on" : "echo-off";
}

// ---- Passwords on a terminal --------------------------------------------------

struct PasswordCase {
    const char *name;
    int (*reader)(char *, uint16_t);
    // Sent to the terminal as it stands, control characters included: \x04 is the terminal's
    // end-of-file character and reaches the reader as an end of input, not as a byte of the
    // password.
    const char *typed;
    int rc;
    const char *password;
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const PasswordCase &c, std::ostream *os) { *os << c.name; }

class PasswordOnTerminal : public ::testing::TestWithParam<PasswordCase> {};

// The script holds the text back until echo is off, because characters that arrive earlier would
// be echoed by the terminal itself and would fail the screen check. The state after the read is
// part of the result, so a reader that leaves echo off fails even with the right password.
TEST_P(PasswordOnTerminal, ReadsOneLineWithoutEchoAndRestoresTheTerminal) {
    const PasswordCase &c = GetParam();
    PtyRun run = runOnPty({{PtyStep::WAIT_ECHO_OFF, ""}, {PtyStep::WRITE, c.typed}}, [&] {
        char buffer[64];
        // Filled with a visible character so that a reader which leaves the buffer alone or
        // forgets the terminator shows up. The cases that expect an empty password depend on this.
        memset(buffer, 'x', sizeof buffer);
        int rc = c.reader(buffer, sizeof buffer);
        return std::to_string(rc) + "|" + buffer + "|" + echoState();
    });
    ASSERT_TRUE(run.stepsDone) << "echo was never switched off; screen: " << run.screen;
    EXPECT_EQ(run.result, std::to_string(c.rc) + "|" + c.password + "|echo-on");
    // Nothing typed reaches the screen.
    std::string typed = c.typed;
    // Keeps only the part that could be seen on the screen: "Secret7x\n" becomes "Secret7x" and
    // "abc\x04\x04" becomes "abc".
    typed = typed.substr(0, typed.find_first_of("\n\x04"));
    // An empty string is found at position 0 of whatever was shown, so the EmptyLine and
    // EndOfInput cases must skip the search or they would fail every time.
    if (!typed.empty()) {
        EXPECT_EQ(run.screen.find(typed), std::string::npos) << run.screen;
    }
}

// The two \x04 in EndAfterText are both needed. In the terminal's line mode the first one only
// hands over the pending "abc" without a newline; the second comes on an empty line and gives the
// read of length zero that means end of input. In EndOfInput the line is already empty, so one is
// enough.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordOnTerminal,
    ::testing::Values(PasswordCase{"UpperCased", clUtReadPassword, "Secret7x\n", 0, "SECRET7X"},
                      PasswordCase{"CaseKept", clUtReadPasswordCS, "Secret7x\n", 0, "Secret7x"},
                      PasswordCase{"EmptyLine", clUtReadPassword, "\n", 0, ""},
                      // End of input before anything was typed: no password can come.
                      PasswordCase{"EndOfInput", clUtReadPassword, "\x04", -1, ""},
                      // Input that ends without a newline keeps what was typed.
                      PasswordCase{"EndAfterText", clUtReadPasswordCS, "abc\x04\x04", 0, "abc"}),
    [](const auto &info) { return std::string(info.param.name); });

// With a 64-byte buffer, 63 of the 70 characters are kept and the other 7 must be consumed up to
// the newline, or the second read would return them instead of "next". Both lines are sent in one
// write, so the second may already be waiting when the first read ends and must not be thrown
// away.
TEST(PasswordOnTerminalLimits, KeepsSizeMinusOneCharactersAndReadsTheRestAway) {
    // The running alphabet makes neighbouring characters differ, so a lost or shifted character
    // changes the comparison, which 70 equal letters would hide.
    std::string seventy(70, 'k');
    for (int i = 0; i < 70; i++)
        seventy[i] = static_cast<char>('a' + i % 26);
    PtyRun run =
        runOnPty({{PtyStep::WAIT_ECHO_OFF, ""}, {PtyStep::WRITE, seventy + "\nnext\n"}}, [] {
            char first[64];
            char second[64];
            int rc1 = clUtReadPasswordCS(first, sizeof first);
            int rc2 = clUtReadPasswordCS(second, sizeof second);
            return std::to_string(rc1) + std::to_string(rc2) + "|" + first + "|" + second;
        });
    ASSERT_TRUE(run.stepsDone);
    EXPECT_EQ(run.result, "00|" + seventy.substr(0, 63) + "|next");
}

int interruptsSeen = 0;
void countInterrupt(int) {
    interruptsSeen++;
}

// The terminal turns \x03 into SIGINT while the reader waits after "ab". The expected
// "0|1|handler|echo-on" means that the read returns 0, the caller's handler has run exactly once
// by then, that handler is still installed, and echo is back.
TEST(PasswordOnTerminalLimits, AnInterruptEndsTheReadRestoresAllAndIsRaisedAgain) {
    PtyRun run = runOnPty({{PtyStep::WAIT_ECHO_OFF, ""}, {PtyStep::WRITE, "ab\x03"}}, [] {
        // A handler of the test's own is needed, since the default action of SIGINT would end the
        // process before it could report a result.
        signal(SIGINT, countInterrupt);
        char buffer[64];
        int rc = clUtReadPassword(buffer, sizeof buffer);
        int seenAfterRead = interruptsSeen;
        // The old action is in force again.
        struct sigaction now;
        // With a null new action, sigaction only reports the current one and changes nothing.
        sigaction(SIGINT, nullptr, &now);
        bool restored = now.sa_handler == countInterrupt;
        return std::to_string(rc) + "|" + std::to_string(seenAfterRead) + "|" +
               (restored ? "handler" : "other") + "|" + echoState();
    });
    ASSERT_TRUE(run.stepsDone);
    EXPECT_EQ(run.result, "0|1|handler|echo-on");
}

// A line is waiting on standard input, yet the reader must fail rather than take it, since script
// input is not enabled here. The buffer starts as "old" to show that a failing read empties it.
TEST(PasswordWithoutTerminal, FailsWithMinusOneAndAnEmptyBuffer) {
    ChildRun run = runChild("typed\n", [] {
        setsid(); // no controlling terminal any more
        char buffer[16] = "old";
        int rc = clUtReadPassword(buffer, sizeof buffer);
        return std::to_string(rc) + "|" + buffer;
    });
    EXPECT_EQ(run.result, "-1|");
}

// Setting the test option makes both readers take lines from standard input. Two lines serve three
// reads: the first is upper-cased, the second keeps its case, and the third meets the end and
// gives -1. The buffer is reused, so the empty text after -1 shows that "Second" was cleared.
TEST(PasswordWithoutTerminal, ScriptInputReadsStandardInputUntilItEnds) {
    ChildRun run = runChild("first Line\nSecond\n", [] {
        TEST_ENABLESCRIPTINPUT.set = 1;
        std::string out;
        char buffer[64];
        for (int i = 0; i < 3; i++) {
            int rc = i == 0 ? clUtReadPassword(buffer, sizeof buffer)
                            : clUtReadPasswordCS(buffer, sizeof buffer);
            out += std::to_string(rc) + ":" + buffer + "|";
        }
        return out;
    });
    EXPECT_EQ(run.result, "0:FIRST LINE|0:Second|-1:|");
}

// The mode is changed between clConsoleInit and clConsoleTerm, as a program that ends halfway
// through a prompt might leave it. Two flags are switched off, so writing back echo alone would
// not pass.
TEST(ConsoleMode, TheModeSavedAtStartIsWrittenBackAtTheEnd) {
    PtyRun run = runOnPty({}, [] {
        clConsoleInit(nullptr);
        struct termios mode;
        tcgetattr(STDIN_FILENO, &mode);
        mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
        tcsetattr(STDIN_FILENO, TCSANOW, &mode);
        std::string changed = echoState();
        clConsoleTerm();
        tcgetattr(STDIN_FILENO, &mode);
        return changed + "|" + echoState() + "|" + ((mode.c_lflag & ICANON) ? "canon" : "raw");
    });
    EXPECT_EQ(run.result, "echo-off|echo-on|canon");
}

// ---- Replies ------------------------------------------------------------------------

class Replies : public ConsoleCatalogue {
protected:
    // Catalogue source lines for messages 60001 to 60005. The doubled backslash leaves \022 for
    // the catalogue to interpret; what follows it are the accepted replies: letters, a newline for
    // an empty reply, # for a number and * for free text. 60005 has no such part.
    std::string extraMessages() const override {
        return "60001 \"QRM60001Z Continue? \\022YN\"\n"
               "60002 \"QRM60002Z Continue? \\022YN\\n\"\n"
               "60003 \"QRM60003Z How many? \\022#\"\n"
               "60004 \"QRM60004Z Name? \\022*\"\n"
               "60005 \"QRM60005Z A message without letters\\n\"\n";
    }
};

struct ReplyCase {
    const char *name;
    unsigned message;
    const char *input;
    // What CheckResp returns: the position of the matching letter counted from 1, a typed number
    // negated, 256 plus the first character for free text, or 0 when no choice was made.
    int result;
    int retries; // times the choices were shown again
};

// "N" is the second letter of YN and gives 2; the empty reply to 60002 matches the newline after
// YN and gives 3. "12a" is refused as a whole instead of being read as 12, so that row returns -7
// after one retry. "hello" gives 256 + 104 = 360.
const ReplyCase replyCases[] = {
    {"LowerCaseFirstLetter", 60001, "y\n", 1, 0},
    {"SecondLetter", 60001, "N\n", 2, 0},
    {"LeadingBlanksSkipped", 60001, "   n\n", 2, 0},
    {"WordIsNoLetter", 60001, "yes\ny\n", 1, 1},
    {"EmptyReplyIsTheEnterLetter", 60002, "\n", 3, 0},
    {"EmptyReplyWithoutEnterLetter", 60001, "\nN\n", 2, 1},
    {"Number", 60003, "12\n", -12, 0},
    {"NumberWithLetterAsksAgain", 60003, "12a\n7\n", -7, 1},
    {"AnyText", 60004, "hello\n", 256 + 'h', 0},
    // Input that ends gives no choice instead of asking forever.
    {"EndOfInput", 60001, "", 0, 0},
    {"EndOfInputAfterWrongReplies", 60001, "maybe\nperhaps\n", 0, 2},
};

// Each row runs in its own child with only its own input, so that replies left unread by one row
// cannot answer the next.
TEST_F(Replies, RepliesMatchTheResponseLettersInOrder) {
    for (const ReplyCase &c : replyCases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runChild(c.input, [&] {
            char text[82] = "";
            int rc = CheckResp(c.message, text);
            return std::to_string(rc) + "|" + text;
        });
        // Only the free-text message hands the reply back through the text argument; for the
        // others the buffer must stay empty.
        std::string expected = std::to_string(c.result) + "|" + (c.message == 60004 ? "hello" : "");
        EXPECT_EQ(run.result, expected);
        int retries = 0;
        // Counts how often the retry message was shown. Stepping one past each hit keeps find from
        // returning the same place forever.
        for (size_t at = 0; (at = run.out.find("Please enter one of", at)) != std::string::npos;
             at++)
            retries++;
        EXPECT_EQ(retries, c.retries) << run.out;
    }
}

// A null text argument is accepted when the caller only wants the choice. The newline letter is
// listed as the word Enter, and after the wrong "x" the empty line selects it as choice 3.
TEST_F(Replies, TheRetryMessageNamesTheChoices) {
    ChildRun yn = runChild("yes\ny\n", [] { return std::to_string(CheckResp(60001, nullptr)); });
    EXPECT_NE(yn.out.find("Please enter one of the following: Y, N\n"), std::string::npos)
        << yn.out;
    ChildRun withEnter =
        runChild("x\n\n", [] { return std::to_string(CheckResp(60002, nullptr)); });
    EXPECT_EQ(withEnter.result, "3");
    EXPECT_NE(withEnter.out.find("following: Y, N, Enter\n"), std::string::npos) << withEnter.out;
}

// The ReadAnswer call afterwards still gets "y", which shows that CheckResp took nothing from the
// input. The length passed is 81 for 82 bytes because it does not count the terminator.
TEST_F(Replies, AMessageWithoutLettersReadsNothing) {
    ChildRun run = runChild("y\n", [] {
        int rc = CheckResp(60005, nullptr);
        char rest[82];
        ReadAnswer(rest, 81);
        return std::to_string(rc) + "|" + rest;
    });
    EXPECT_EQ(run.result, "0|y");
}

// The empty input is the case to keep: when no answer can come, the result must be no.
TEST_F(Replies, PromptYNShowsItsQuestionAndSaysNoUnlessYes) {
    struct {
        const char *input;
        const char *result;
    } cases[] = {{"y\n", "1"}, {"n\n", "0"}, {"", "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input);
        ChildRun run = runChild(c.input, [] { return std::to_string(PromptYN()); });
        EXPECT_EQ(run.result, c.result);
        EXPECT_NE(run.out.find("Do you want to continue?"), std::string::npos) << run.out;
    }
}

// The first read skips the blanks and the tab, keeps "abc" and drops "def", or the next read would
// start with it. The last read finds the end of input, giving -1 and an empty text; it reuses the
// buffer of the third read, so the final 0 is its length and not that of the 21 characters.
TEST(ReadAnswer, CutsTheLineAtLengthAndAtSeventyNineCharacters) {
    std::string longLine(100, 'z');
    ChildRun run = runChild("  \tabcdef\n" + longLine + "\n", [] {
        char shortOut[4];
        char longOut[120];
        memset(shortOut, '#', sizeof shortOut);
        int rc1 = ReadAnswer(shortOut, 3);
        int rc2 = ReadAnswer(longOut, 110);
        char rest[120];
        int rc3 = ReadAnswer(rest, 110);
        int rc4 = ReadAnswer(rest, 110);
        return std::to_string(rc1) + std::to_string(rc2) + std::to_string(rc3) +
               std::to_string(rc4) + "|" + shortOut + "|" + std::to_string(strlen(longOut)) + "|" +
               std::to_string(strlen(rest));
    });
    // The second line comes in two reads: 79 characters, then the other 21.
    EXPECT_EQ(run.result, "000-1|abc|79|0");
}

// ---- Console size --------------------------------------------------------------------

std::string screenSize() {
    // The starting -1 is no valid size, so an output left unset would appear in the text.
    int rows = -1, columns = -1;
    clUtGetScreenSize(&rows, &columns);
    return std::to_string(rows) + "x" + std::to_string(columns);
}

// Files and pipes get 800 columns, so that long lines are not folded for a screen that is not
// there. A terminal reports its own size, here 50 by 132, but one that reports 0 by 0 is treated
// like a failed request and gets 23x79.
TEST(ScreenSize, FilesAndPipesAreWideTerminalsAreMeasured) {
    ChildRun toFile = runChild("", [] { return screenSize(); });
    EXPECT_EQ(toFile.result, "23x800");

    ChildRun toPipe = runChild("", [] {
        int p[2];
        if (pipe(p) != 0)
            return std::string("no pipe");
        dup2(p[1], STDOUT_FILENO);
        return screenSize();
    });
    EXPECT_EQ(toPipe.result, "23x800");

    // Neither a file nor a terminal: the size request fails.
    ChildRun toSocket = runChild("", [] {
        int s[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, s) != 0)
            return std::string("no socket");
        dup2(s[1], STDOUT_FILENO);
        return screenSize();
    });
    EXPECT_EQ(toSocket.result, "23x79");

    PtyRun big = runOnPty(
        {}, [] { return screenSize(); }, 50, 132);
    EXPECT_EQ(big.result, "50x132");
    PtyRun unknown = runOnPty(
        {}, [] { return screenSize(); }, 0, 0);
    EXPECT_EQ(unknown.result, "23x79");
}

// One null pointer is enough to make the call do nothing: the output that was given keeps its 7 or
// 9 instead of being half filled.
TEST(ScreenSize, NullArgumentsChangeNothing) {
    int rows = 7;
    clcGetScreenSize(&rows, nullptr);
    EXPECT_EQ(rows, 7);
    int columns = 9;
    clcGetScreenSize(nullptr, &columns);
    EXPECT_EQ(columns, 9);
}

// PATH is reduced to one directory whose tput only creates a marker file. A search along PATH
// would therefore leave the marker behind, while running CL_TPUT_PATH writes the clear sequence.
TEST(ClearScreen, RunsTheSystemProgramNotOneFoundAlongPath) {
    struct stat st;
    if (stat(CL_TPUT_PATH, &st) != 0)
        GTEST_SKIP() << CL_TPUT_PATH << " is not installed";
    TempDir bin;
    std::string marker = bin.file("ran");
    std::ofstream(bin.file("tput")) << "#!/bin/sh\ntouch '" << marker << "'\n";
    // Without the execute permission a PATH search would pass over the script, and the marker
    // check would prove nothing.
    chmod(bin.file("tput").c_str(), 0755);
    ChildRun run = runChild("", [&] {
        setenv("PATH", bin.path.c_str(), 1);
        // A fixed terminal type makes the expected sequence independent of the environment the
        // tests are started from.
        setenv("TERM", "xterm", 1);
        return std::to_string(ClearScrn());
    });
    EXPECT_EQ(run.result, "0");
    EXPECT_NE(run.out.find("\x1b[2J"), std::string::npos) << "no clear sequence written";
    EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a tput found along PATH was run";
}

// ---- Wait callback ----------------------------------------------------------------------

class WaitCallback : public ConsoleCatalogue {};

// Kind 0 shows the start line, 2 the time left and 3 the end line; 4 and 7 print nothing, as the
// output must stop after the end line. All five return 140, the value that lets the wait go on.
TEST_F(WaitCallback, ShowsStartTimeLeftInPlaceAndEndOnlyWithProgress) {
    ChildRun run = runChild("", [] {
        void *timer = dsCreateTimer();
        // 3725 seconds are 1 hour, 2 minutes and 5 seconds, shown as 01:02:05.
        dsStartTimer(timer, 3725);
        clcSleepStatus status = {1, 0};
        std::string results;
        for (short kind : {0, 2, 3, 4, 7})
            results += std::to_string(clcSleepCallbackFunc(kind, timer, &status)) + " ";
        dsDestroyTimer(timer);
        return results;
    });
    EXPECT_EQ(run.result, "140 140 140 140 140 ");
    std::string start = "Waiting. Press 'Q' to stop waiting.\n";
    // The last digit is left out because a few seconds may pass before the time is shown: 01:02:05
    // down to 01:02:00 all match.
    std::string left = "Time remaining: 01:02:0";
    size_t at = run.out.find(start);
    ASSERT_EQ(at, 0u) << run.out;
    size_t leftAt = run.out.find(left);
    ASSERT_EQ(leftAt, start.size()) << run.out;
    // The time text is followed by as many backspaces as it has characters.
    std::string timeText = "Time remaining: 01:02:05";
    // The time text has 24 characters whatever its last digit, so 24 backspaces must follow it and
    // the end line starts 48 characters after leftAt. They move the cursor back so that the next
    // time overwrites this one.
    EXPECT_EQ(run.out.substr(leftAt + timeText.size(), timeText.size()),
              std::string(timeText.size(), '\b'));
    EXPECT_EQ(run.out.substr(leftAt + 2 * timeText.size()), "\nWaiting was stopped.\n");
}

// The first status has progress but is quiet, the second is not quiet but has no progress; either
// one alone must suppress the output.
TEST_F(WaitCallback, QuietOrWithoutProgressShowsNothing) {
    for (clcSleepStatus status : {clcSleepStatus{1, 1}, clcSleepStatus{0, 0}}) {
        ChildRun run = runChild("", [&] {
            void *timer = dsCreateTimer();
            dsStartTimer(timer, 60);
            for (short kind : {0, 2, 3})
                clcSleepCallbackFunc(kind, timer, &status);
            dsDestroyTimer(timer);
            return std::string("done");
        });
        EXPECT_EQ(run.result, "done");
        EXPECT_EQ(run.out, "");
    }
}

// Kind 1 looks for a key and needs no timer. Either case of Q gives 101 to stop the wait; another
// key, or q while quiet, gives 140. The row with nothing typed also shows that the call does not
// block waiting for a key.
TEST(WaitCallbackKeys, OnlyQuitsForQ) {
    struct {
        const char *typed;
        int quiet;
        int result;
    } cases[] = {{"q", 0, 101}, {"Q", 0, 101}, {"x", 0, 140}, {"", 0, 140}, {"q", 1, 140}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.typed) + (c.quiet ? " quiet" : ""));
        // The key is typed before the child looks for it.
        PtyRun run = runOnPty(
            {{PtyStep::WRITE, c.typed}, {PtyStep::PAUSE, ""}, {PtyStep::RELEASE, ""}}, [&] {
                waitForRelease();
                clcSleepStatus status = {0, c.quiet};
                return std::to_string(clcSleepCallbackFunc(1, nullptr, &status));
            });
        EXPECT_EQ(run.result, std::to_string(c.result));
    }
}

// ---- Administrative user ---------------------------------------------------------------

class AdminPrompt : public ConsoleCatalogue {};

// The node name set in the options becomes the user of the session, so only the password has to be
// typed; it is stored upper-cased and never appears on the screen.
TEST_F(AdminPrompt, AsksOnceAndHandsUserAndPasswordToTheSession) {
    PtyRun run = runOnPty({{PtyStep::WAIT_ECHO_OFF, ""}, {PtyStep::WRITE, "adminPw\n"}}, [] {
        clientOptions options(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        strcpy(options.nodename, "NODE1");
        // The global pointer refers to a local object, so it is set back to null before that
        // object goes out of scope, after the session built from it is deleted.
        optionsP = &options;
        Sess_o *session = new_SessionObject(&options, 0);
        int prompted = 0;
        int rc = clPromptForAdminUser(session, &prompted);
        std::string out = std::to_string(rc) + "|" + std::to_string(prompted) + "|" +
                          session->sessGetString(57) + "|" +
                          std::to_string(session->sessGetBool(55)) + "|" +
                          std::to_string(session->sessGetUint8(54)) + "|" + session->password;
        // Once prompted, a second call asks nothing.
        session->sessSetPassword("");
        // The password was emptied first, so the still empty text after this call shows that a
        // nonzero prompted flag skips the question and leaves the session alone.
        int again = clPromptForAdminUser(session, &prompted);
        out += "|" + std::to_string(again) + "|" + session->password;
        delete_SessionObject(session);
        optionsP = nullptr;
        return out;
    });
    ASSERT_TRUE(run.stepsDone) << run.screen;
    EXPECT_EQ(run.result, "0|1|NODE1|1|2|ADMINPW|0|");
    EXPECT_NE(run.screen.find("NODE1"), std::string::npos) << run.screen;
    EXPECT_EQ(run.screen.find("adminPw"), std::string::npos) << run.screen;
}

// End of input gives 173 and leaves the password empty, but the prompted flag is set all the same:
// it records that the question was asked, not that it was answered.
TEST_F(AdminPrompt, EndOfInputEndsThePromptWithoutAPassword) {
    PtyRun run = runOnPty({{PtyStep::WAIT_ECHO_OFF, ""}, {PtyStep::WRITE, "\x04"}}, [] {
        Sess_o *session = new_SessionObject(nullptr, 0);
        int prompted = 0;
        int rc = clPromptForAdminUser(session, &prompted);
        std::string out =
            std::to_string(rc) + "|" + std::to_string(prompted) + "|" + session->password;
        delete_SessionObject(session);
        return out;
    });
    ASSERT_TRUE(run.stepsDone) << run.screen;
    EXPECT_EQ(run.result, "173|1|");
}

// ---- Password command ---------------------------------------------------------------------

class PasswordCommand : public ConsoleCatalogue {};

// Three arguments are refused with 1 and a message on the error output. With two, both are
// upper-cased before the missing session gives 109.
TEST_F(PasswordCommand, RefusesThreeArgumentsAndUpperCasesTheOthers) {
    ChildRun run = runChild("", [] {
        // Writable arrays are required, because SetPassword changes the argument texts in place
        // and string literals must not be modified.
        char a[] = "old", b[] = "new", c[] = "more";
        char *three[] = {a, b, c};
        int rc3 = SetPassword(ctCLSpaceMGT, three, 3, nullptr);
        char *two[] = {a, b};
        int rc2 = SetPassword(ctCLSpaceMGT, two, 2, nullptr);
        return std::to_string(rc3) + "|" + std::to_string(rc2) + "|" + a + "|" + b;
    });
    // Without a session the change itself is refused.
    EXPECT_EQ(run.result, "1|109|OLD|NEW");
    EXPECT_NE(run.err.find("QRM1102E"), std::string::npos) << run.err;
}

// ---- Parsing space and hooks --------------------------------------------------------------

template <typename Ch> void checkParsingSpaceGrowth() {
    Ch **array = nullptr;
    int count = 0, capacity = 0;
    ASSERT_EQ(clGetParsingSpace(&array, &count, &capacity, 1), 0);
    ASSERT_NE(array, nullptr);
    EXPECT_EQ(capacity, 20);
    for (int expected : {40, 60}) {
        // Filling the slots leaves the array alone until the last one is used.
        while (count < capacity) {
            Ch **before = array;
            ASSERT_EQ(clGetParsingSpace(&array, &count, &capacity, 1), 0);
            EXPECT_EQ(array, before);
            array[count] = static_cast<Ch *>(VUD_MALLOC(sizeof(Ch)));
            array[count][0] = 0;
            count++;
        }
        ASSERT_EQ(clGetParsingSpace(&array, &count, &capacity, 1), 0);
        EXPECT_EQ(capacity, expected);
        for (int i = count; i < capacity; i++)
            EXPECT_EQ(array[i], nullptr) << i;
        for (int i = 0; i < count; i++)
            EXPECT_NE(array[i], nullptr) << i;
    }
    // Here count is 40 and capacity 60: only the first 40 slots own memory. They are freed before
    // the array that holds their pointers.
    for (int i = 0; i < count; i++)
        VUD_FREE(array[i]);
    VUD_FREE(array);
}

TEST(ParsingSpace, GrowsByTwentyNullSlotsWhenFull) {
    checkParsingSpaceGrowth<char>();
    checkParsingSpaceGrowth<wchar_t>();
}

// clOutOfMemory must not come back: the child ends with exit code 12, and the number passed in
// appears as the line in the message.
TEST(ConsoleHooks, OutOfMemoryReportsTheLineAndEndsWithTwelve) {
    ChildRun run = runChild("", [] {
        clOutOfMemory(321);
        return std::string("returned");
    });
    EXPECT_EQ(run.exitCode, 12);
    EXPECT_EQ(run.out, "CRITICAL ERROR: unable to allocate memory for initialization.\n"
                       "                file (clcutil), line (321)\n");
}

// By default each of these three signals would end the child, so reaching the return shows that
// clUtCleanUp disarmed them all.
TEST(ConsoleHooks, CleanUpIgnoresTheStopSignals) {
    ChildRun run = runChild("", [] {
        clUtCleanUp();
        raise(SIGINT);
        raise(SIGTERM);
        raise(SIGQUIT);
        return std::string("survived");
    });
    EXPECT_EQ(run.result, "survived");
}

} // namespace
