// Error reports and command prompts: the option-error reports and the
// messages they pick, secrets kept out of them, the return-code report, the
// encryption-key prompt on a terminal and the volume-mount prompt.
#include "options/tests/console_test_support.h"

#include <cstring>
#include <regex>

#include "foundation/global_rc.h"
#include "options/console_input.h"
#include "options/error_reports.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/session_object.h"
#include "testing/peer/verb_test_peer.h"

namespace {

// The message numbers in text, in order, as "QRM" and four digits.
std::vector<std::string> messageIds(const std::string &text) {
    std::vector<std::string> ids;
    // The severity letter has to follow the four digits for a match, but the cut to seven
    // characters drops it: "QRM1036E" gives "QRM1036". A five-digit number such as QRM11574E adds
    // nothing, because its fifth digit stands where the letter is expected.
    std::regex id("QRM[0-9]{4}[A-Z]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), id); it != std::sregex_iterator();
         ++it)
        ids.push_back(it->str().substr(0, 7));
    return ids;
}

// The line of dashes that opens and closes a report on standard error; with its newline it takes
// 69 characters.
const std::string frame(68, '-');

// Counts occurrences that do not overlap: each search resumes behind the last hit, so "aa" is
// found once in "aaa". The part must not be empty, since the position would then stand still and
// the loop would not end.
int count(const std::string &text, const std::string &part) {
    int n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

// ---- Option-error reports -----------------------------------------------------------

class OptionErrorReports : public ConsoleCatalogue {};

// One code reported twice, by clReportOptionError and by ReportOptionErrorEx, with the message ids
// each must give, in order. An added message fails the case as much as a lost one.
struct ReportCase {
    int rc;
    std::vector<std::string> commandLine;  // on standard output
    std::vector<std::string> spaceMgmtErr; // on standard error, inside the frame
    std::vector<std::string> spaceMgmtOut; // on standard output
};

// The table pins which codes have a message of their own and which fall back to QRM1036. The two
// reports differ: 401 gives QRM0990 in the first and QRM1036 in the framed one. 420 puts both its
// messages on standard output in the first, while the second splits them, QRM1036 to standard
// error and QRM0297 to standard output.
TEST_F(OptionErrorReports, EachCodeShowsItsMessages) {
    const ReportCase cases[] = {
        {102, {"QRM1098"}, {"QRM1098"}, {}},
        {406, {"QRM1035"}, {"QRM1035"}, {}},
        {401, {"QRM0990"}, {"QRM1036"}, {}},
        {419, {"QRM1036"}, {"QRM1036", "QRM0262"}, {}},
        {421, {"QRM1156"}, {"QRM1156"}, {}},
        {424, {"QRM1465"}, {"QRM1036"}, {}},
        {4602, {"QRM1478"}, {"QRM1036"}, {}},
        {4604, {"QRM1480"}, {"QRM1480"}, {}},
        {4606, {"QRM1482"}, {"QRM1036"}, {}},
        {400, {"QRM1036", "QRM1038"}, {"QRM1036", "QRM1038"}, {}},
        {411, {"QRM1036", "QRM1039", "QRM1040"}, {"QRM1036", "QRM1039"}, {}},
        {420, {"QRM1036", "QRM0297"}, {"QRM1036"}, {"QRM0297"}},
        {9876, {"QRM1036"}, {"QRM1036"}, {}},
    };
    for (const ReportCase &c : cases) {
        SCOPED_TRACE(c.rc);
        ChildRun cl = runChild("", [&] {
            optError *err = new_optError();
            err->rc = c.rc;
            strcpy(err->keyword, "TCPPORT");
            strcpy(err->lineText, "TCPPORT 99999");
            strcpy(err->fileName, "/opt/x/vud.opt");
            err->lineNumber = 12;
            clReportOptionError(err);
            delete_optError(err);
            return std::string();
        });
        EXPECT_EQ(messageIds(cl.out), c.commandLine) << cl.out;
        EXPECT_EQ(cl.err, "");
        // The dashes belong to the other report; here even one full line of them is a failure.
        EXPECT_EQ(cl.out.find(frame), std::string::npos);

        ChildRun sm = runChild("", [&] {
            ReportOptionErrorEx(c.rc, 12, "TCPPORT", "TCPPORT 99999", "/opt/x/vud.opt");
            return std::string();
        });
        EXPECT_EQ(messageIds(sm.err), c.spaceMgmtErr) << sm.err;
        EXPECT_EQ(messageIds(sm.out), c.spaceMgmtOut) << sm.out;
        // Framed before and after.
        EXPECT_EQ(sm.err.rfind(frame + "\n", 0), 0u) << sm.err;
        EXPECT_GE(sm.err.size(), frame.size() + 1);
        // The last 69 characters must be the closing frame, so nothing may follow it on standard
        // error.
        EXPECT_EQ(sm.err.substr(sm.err.size() - frame.size() - 1), frame + "\n") << sm.err;
    }
}

TEST_F(OptionErrorReports, TheHeaderNamesKeywordFileLineAndStatement) {
    ChildRun run = runChild("", [] {
        ReportOptionError(400, 7, "COMMMETHOD", "COMMMETHOD PIGEON", "/etc/vud.sys");
        return std::string();
    });
    // The expected text runs over the line break, so it also fixes the colon after the line number
    // and the four blanks that indent the statement.
    EXPECT_NE(run.err.find("QRM1036E Invalid option 'COMMMETHOD' in the options file "
                           "'/etc/vud.sys' at line 7:\n    COMMMETHOD PIGEON\n"),
              std::string::npos)
        << run.err;
}

TEST_F(OptionErrorReports, AMissingLineTextIsNotSupplied) {
    // The cast is needed because both elements of the braced list must have one type; a bare
    // nullptr beside a string literal would not compile. Null and empty text must lead to the same
    // words.
    for (const char *line : {static_cast<const char *>(nullptr), ""}) {
        ChildRun sm = runChild("", [&] {
            ReportOptionErrorEx(400, 3, "NODENAME", line, "vud.opt");
            return std::string();
        });
        EXPECT_NE(sm.err.find("at line 3:\n    Not Supplied\n"), std::string::npos) << sm.err;
    }
}

// Code 406 is about the file itself: its message names the file and no QRM1036 header precedes it,
// so keyword and statement may stay empty. The two reports can share one child because the first
// writes to standard output and the second to standard error.
TEST_F(OptionErrorReports, AFileNameFromTheFileCodes) {
    ChildRun run = runChild("", [] {
        optError *err = new_optError();
        err->rc = 406;
        strcpy(err->fileName, "/home/u/missing.opt");
        clReportOptionError(err);
        delete_optError(err);
        ReportOptionErrorEx(406, 0, "", "", "/home/u/other.opt");
        return std::string();
    });
    EXPECT_NE(run.out.find("'/home/u/missing.opt'"), std::string::npos) << run.out;
    EXPECT_NE(run.err.find("'/home/u/other.opt'"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("QRM1036"), std::string::npos);
}

// The second row shows what masking does to the layout: leading blanks go and the run of three
// blanks becomes one, while the keyword keeps its case. In the last row the keyword is empty, and
// the secret is recognised from the line alone.
TEST_F(OptionErrorReports, TheValueOfASecretOptionIsNeverShown) {
    struct {
        const char *keyword;
        const char *line;
        const char *shown;
    } cases[] = {
        {"PASSWORD", "PASSWORD hunter2", "PASSWORD ****"},
        {"password", "  password   hunter2", "password ****"},
        {"VMCPW", "VMCPW hunter2", "VMCPW ****"},
        // The keyword with its value, as a command line gives it.
        {"-password=hunter2", "-password=hunter2", "-password ****"},
        // The line names the secret option although the keyword does not.
        {"", "PASSWORD hunter2", "PASSWORD ****"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ChildRun run = runChild("", [&] {
            // 400 and 411 are codes whose reports include the QRM1036 header, which repeats the
            // statement. A code with just a message of its own could pass without showing the line
            // at all.
            ReportOptionErrorEx(400, 4, c.keyword, c.line, "vud.opt");
            optError *err = new_optError();
            err->rc = 411;
            strcpy(err->keyword, c.keyword);
            strcpy(err->lineText, c.line);
            clReportOptionError(err);
            delete_optError(err);
            return std::string();
        });
        EXPECT_EQ(run.err.find("hunter2"), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("hunter2"), std::string::npos) << run.out;
        // The masked form must appear on both streams, so a report that printed nothing would fail
        // too.
        EXPECT_NE(run.err.find(c.shown), std::string::npos) << run.err;
        EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    }
}

TEST_F(OptionErrorReports, TheWideFormConvertsTheKeyword) {
    ChildRun run = runChild("", [] {
        // The L prefix selects the overload with a wide keyword; statement and file name stay
        // narrow. The closing quote in the expected text shows that the whole name was converted.
        ReportOptionError(400, 2, L"SERVERNAME", "SERVERNAME", "vud.sys");
        return std::string();
    });
    EXPECT_NE(run.err.find("Invalid option 'SERVERNAME'"), std::string::npos) << run.err;
}

// ---- Return-code report ----------------------------------------------------------------

class ReturnCodeReport : public ConsoleCatalogue {
protected:
    // Entries for the catalogue, each a number and a quoted text. The inserts of 14014 are three
    // strings and a number and must match the order in which the report passes them.
    std::string extraMessages() const override {
        return "11574 \"QRM11574E An error occurred that has no message of its own.\\n\"\n"
               "14014 \"QRM14014E \\001[%s][%s][%s][%d]\"\n"
               "14144 \"QRM14144E The object was skipped.\\n\"\n";
    }
};

// The result reads code before, return value, code after: the call returned 1 and raised the
// global code from 0 to 12, although neither stream got a line. The 0 holds in each round because
// the 12 of the child before is not carried over.
TEST_F(ReturnCodeReport, CodesThatNeedNoReportOnlyRecordTheirMessage) {
    for (int rc : {0, 121, 144, 159}) {
        SCOPED_TRACE(rc);
        ChildRun run = runChild("", [&] {
            int before = GlobalRC::Instance()->get();
            int result = ProcessError2(rc, nullptr, "obj", nullptr, nullptr, 0, "caller.cpp", 10);
            return std::to_string(before) + "|" + std::to_string(result) + "|" +
                   std::to_string(GlobalRC::Instance()->get());
        });
        // The mapped message (an error in this catalogue) raised the code.
        EXPECT_EQ(run.result, "0|1|12");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
    }
}

TEST_F(ReturnCodeReport, CodeOneSixtyEightNamesTheServer) {
    ChildRun run = runChild("", [] {
        clientOptions options(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
        // The server name in the message comes from the options that the global optionsP points
        // to, not from an argument of the call.
        strcpy(options.servername, "SRVA");
        optionsP = &options;
        ProcessError2(168, nullptr, "obj", nullptr, nullptr, 0, "caller.cpp", 10);
        // The options object is local, so the global pointer is cleared before the object goes
        // away.
        optionsP = nullptr;
        return std::string();
    });
    EXPECT_NE(run.err.find("QRM1503E"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("'SRVA'"), std::string::npos) << run.err;
}

// Two reports of the same code that differ in the sixth argument. With 0 the report reaches the
// peer as a verb at once; with 1 it goes to the session's event cache, so the peer has seen one
// verb and not two.
TEST_F(ReturnCodeReport, OtherCodesAreLoggedAsAnEventThroughTheSession) {
    ChildRun run = runChild("", [] {
        VerbTestPeer peer;
        Sess_o *session = new_SessionObject(nullptr, 0);
        // The peer stands in for the server and collects the verbs in its sent list. Function map
        // and event vector are set before the first report, since they tell the session that the
        // server takes events and which ones.
        session->sessSetVerbLink(&peer);
        uint8_t map[16] = {};
        map[0] = 0x02; // the server serves event logging
        session->sessCopyFuncMap(map);
        uint8_t vector[125] = {};
        vector[1] = 0x02; // event 14014
        session->sessSetEventVector(vector, sizeof vector);

        // 139 maps to message 14014, whose last insert is the code.
        int sent = ProcessError2(139, session, "/fs/a", "-t2", "-t3", 0, "caller.cpp", 10);
        int cached = ProcessError2(139, session, "/fs/b", nullptr, nullptr, 1, "caller.cpp", 11);
        std::string out = std::to_string(sent) + "|" + std::to_string(cached) + "|" +
                          std::to_string(peer.sent.size()) + "|" +
                          (session->eventCache != nullptr ? "cached" : "none") + "|" +
                          std::to_string(GlobalRC::Instance()->get());
        for (const auto &verb : peer.sent) {
            // Bytes 14 and 15 hold the offset of the text, high byte first, counted from byte 30.
            // With 0x00 and 0x2A there, the offset is 42 and the text runs from byte 72 to the end
            // of the verb.
            unsigned txtOff = (verb[14] << 8) | verb[15];
            out += "|" + std::string(verb.begin() + 30 + txtOff, verb.end());
        }
        // The link points to a local object, so it is taken off before the session is deleted.
        session->sessSetVerbLink(nullptr);
        delete_SessionObject(session);
        return out;
    });
    // Two return values, one verb sent, a cache present, global code 12, then the text of the
    // verb. Message 14014 is shown as QRM4014E, with its last four digits, and the \001 of the
    // catalogue text appears neither in the verb nor on standard output.
    EXPECT_EQ(run.result, "0|0|1|cached|12|QRM4014E [/fs/a][-t2][-t3][139]");
    // The report is shown on standard output as well, a line each.
    EXPECT_EQ(run.out, "QRM4014E [/fs/a][-t2][-t3][139]\nQRM4014E [/fs/b][][][139]\n");
    EXPECT_EQ(run.err, "");
}

// ---- Key prompt --------------------------------------------------------------------------

class KeyPrompt : public ConsoleCatalogue {};

// Folds the outcome into one string: return code, key, global code. The buffer is cleared first
// because it is appended as a C string even when the prompt ends without a key; "101||12" is a
// quit with no key after an error message.
std::string promptKey(int mode) {
    char key[QVC_KEY_SIZE];
    memset(key, 0, sizeof key);
    int rc = qvcKeyPrompt(key, mode);
    return std::to_string(rc) + "|" + key + "|" + std::to_string(GlobalRC::Instance()->get());
}

// The first line picks the menu entry, and the key is written only after the echo is off. Typed
// earlier, the terminal itself could echo it and the check that the screen does not show it would
// fail.
TEST_F(KeyPrompt, AKeyTypedTwiceIsTakenWithItsCase) {
    PtyRun run = runOnPty({{PtyStep::WRITE, "1\n"},
                           {PtyStep::WAIT_ECHO_OFF, ""},
                           {PtyStep::WRITE, "Good.Key-1\nGood.Key-1\n"}},
                          [] { return promptKey(0); });
    ASSERT_TRUE(run.stepsDone) << run.screen;
    EXPECT_EQ(run.result, "0|Good.Key-1|0");
    EXPECT_EQ(run.screen.find("Good.Key"), std::string::npos) << run.screen;
    EXPECT_NE(run.screen.find("Enter the encryption key: "), std::string::npos);
    EXPECT_NE(run.screen.find("Enter the encryption key again: "), std::string::npos);
}

// The typed text holds the two entries of the key and, where they are not taken, a q for the menu
// that follows. The 12 in "101||12" comes from the error message; a quit without one leaves 0, as
// in EmptyInModeOne.
TEST_F(KeyPrompt, WrongKeysAreReportedAndTheMenuComesAgain) {
    struct {
        const char *name;
        int mode;
        const char *typed;
        const char *shown;
        const char *result;
    } cases[] = {
        {"Different", 0, "keyOne\nkeyTwo\nq\n", "QRM0296E", "101||12"},
        {"NotAllowedCharacters", 0, "bad key!\nbad key!\nq\n", "QRM5196E", "101||12"},
        // Mode 1 takes any characters.
        {"AnyCharactersInModeOne", 1, "bad key!\nbad key!\n", nullptr, "0|bad key!|0"},
        // An empty key is no valid key in mode 0; in mode 1 it asks again
        // without a message.
        {"EmptyInModeZero", 0, "\n\nq\n", "QRM5196E", "101||12"},
        {"EmptyInModeOne", 1, "\n\nq\n", nullptr, "101||0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        PtyRun run = runOnPty(
            {{PtyStep::WRITE, "1\n"}, {PtyStep::WAIT_ECHO_OFF, ""}, {PtyStep::WRITE, c.typed}},
            [&] { return promptKey(c.mode); });
        ASSERT_TRUE(run.stepsDone) << run.screen;
        EXPECT_EQ(run.result, c.result) << run.screen;
        if (c.shown != nullptr) {
            EXPECT_NE(run.screen.find(c.shown), std::string::npos) << run.screen;
            // Once before the first choice and once after the refusal, so the prompt went back to
            // the menu and not straight to the key.
            EXPECT_EQ(count(run.screen, "1. Enter the encryption key"), 2) << run.screen;
        }
    }
}

TEST_F(KeyPrompt, TheValidationCanBeSwitchedOffByTestFlag) {
    PtyRun run = runOnPty({{PtyStep::WRITE, "1\n"},
                           {PtyStep::WAIT_ECHO_OFF, ""},
                           {PtyStep::WRITE, "bad key!\nbad key!\n"}},
                          [] {
                              // With the flag set, mode 0 takes the same key that the case
                              // NotAllowedCharacters refuses with QRM5196E.
                              TEST_DISABLEVALIDATIONENCRKEY.set = 1;
                              return promptKey(0);
                          });
    ASSERT_TRUE(run.stepsDone) << run.screen;
    EXPECT_EQ(run.result, "0|bad key!|0");
}

TEST_F(KeyPrompt, MenuChoicesEndThePrompt) {
    struct {
        int mode;
        const char *typed;
        const char *result;
    } cases[] = {
        {0, "q\n", "101||0"},
        {1, "2\n", "159||0"},
        {1, "3\n", "962||0"},
        {1, "Q\n", "101||0"},
        // Input that ends is the same as quitting.
        {0, "", "101||0"},
        {1, "", "101||0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + " " + c.typed);
        // These choices end the prompt before a key is asked for, so plain standard input is
        // enough. Choice 2 returns 159 and choice 3 returns 962; the key stays empty and the
        // global code stays 0.
        ChildRun run = runChild(c.typed, [&] { return promptKey(c.mode); });
        EXPECT_EQ(run.result, c.result) << run.out << run.err;
    }
}

TEST_F(KeyPrompt, WithoutATerminalThePromptEndsInsteadOfAskingForever) {
    for (int mode : {0, 2}) {
        SCOPED_TRACE(mode);
        ChildRun run = runChild("1\n1\n1\n", [&] {
            // A new session has no controlling terminal, so the prompt cannot reach one even when
            // the tests are started from a terminal. Three choices wait in the input; the single
            // QRM1415E shows that the first failure ended the prompt and did not lead back to the
            // menu.
            setsid();
            return promptKey(mode);
        });
        EXPECT_EQ(run.result, "101||12");
        EXPECT_EQ(count(run.err, "QRM1415E"), 1) << run.err;
    }
}

TEST_F(KeyPrompt, ScriptInputThatEndsEndsThePrompt) {
    ChildRun run = runChild("", [] {
        // With script input, the end of the input leaves the global code at 12, where the menu of
        // modes 0 and 1 leaves it at 0.
        TEST_ENABLESCRIPTINPUT.set = 1;
        return promptKey(2);
    });
    EXPECT_EQ(run.result, "101||12");
}

// ---- Mount prompt ---------------------------------------------------------------------------

class MountPrompt : public ConsoleCatalogue {};

// Choice 3 gives 910 only with skip, and 4 gives 911 only with option4. A choice that is not open
// leads to a new prompt: 3 and then 4 with both closed are refused, and the third prompt meets the
// end of the input and gives 101. The unknown 7 and x are passed over without showing the prompt
// text again.
TEST_F(MountPrompt, ChoicesGiveTheirCodesOnlyWhenAllowed) {
    struct {
        const char *typed;
        int skip;
        int option4;
        int result;
        int prompts; // times the choice was asked for
    } cases[] = {
        {"1\n", 0, 0, 908, 1},    {"2\n", 0, 0, 909, 1},       {"3\n1\n", 0, 0, 908, 2},
        {"3\n", 1, 0, 910, 1},    {"4\n5\n", 1, 0, 912, 2},    {"4\n", 0, 1, 911, 1},
        {"q\n", 0, 0, 101, 1},    {"7\nx\n2\n", 0, 0, 909, 1}, {"", 1, 1, 101, 1},
        {"3\n4\n", 0, 0, 101, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.typed) + " skip " + std::to_string(c.skip) + " option4 " +
                     std::to_string(c.option4));
        ChildRun run = runChild(c.typed, [&] {
            return std::to_string(
                ciDoMountPrompt("Restore", "/fs/file", "VOL001", c.skip, c.option4));
        });
        EXPECT_EQ(run.result, std::to_string(c.result));
        EXPECT_EQ(count(run.out, "Enter your choice: "), c.prompts) << run.out;
    }
}

TEST_F(MountPrompt, ShowsTheTextsAndWhichChoicesAreOpen) {
    ChildRun closed = runChild(
        "", [] { return std::to_string(ciDoMountPrompt("Restore", "/fs/file", "VOL001", 0, 0)); });
    for (const char *part : {"Restore", "/fs/file", "VOL001", "(Skipping this object is not",
                             "(Skipping this volume is not", "5. Cancel", "Q. Quit"})
        EXPECT_NE(closed.out.find(part), std::string::npos) << part << "\n" << closed.out;
    // Null texts must not reach the output as "(null)", which is what the C library on Linux
    // prints for a null string.
    ChildRun open = runChild(
        "", [] { return std::to_string(ciDoMountPrompt(nullptr, nullptr, nullptr, 1, 1)); });
    EXPECT_NE(open.out.find("3. Skip this object"), std::string::npos) << open.out;
    EXPECT_NE(open.out.find("4. Skip every object on this volume"), std::string::npos);
    EXPECT_EQ(open.out.find("(null)"), std::string::npos);
}

class MountPromptWithoutChoices : public ConsoleCatalogue {
protected:
    // With this text for the prompt, the input 1, which gives 908 above, is not taken, and the
    // call returns 101 instead of asking again.
    std::string extraMessages() const override {
        return "11423 \"QRM11423Z Enter your choice: \"\n";
    }
};

TEST_F(MountPromptWithoutChoices, APromptThatCannotBeAnsweredEnds) {
    ChildRun run =
        runChild("1\n", [] { return std::to_string(ciDoMountPrompt("a", "b", "c", 1, 1)); });
    EXPECT_EQ(run.result, "101");
}

// ---- Output primitives -------------------------------------------------------------------------

TEST(OutputPrimitives, WriteInPlaceAndWipe) {
    ChildRun run = runChild("", [] {
        std::string counts;
        counts += std::to_string(putString(reinterpret_cast<const uint8_t *>("abc"))) + " ";
        // With 1 as second argument each position is wiped by backspace, blank, backspace; with 0
        // the cursor just moves back. So the first call writes nine characters and the second two.
        doBackSpace(3, 1);
        doBackSpace(2, 0);
        std::string longer(300, 'x');
        counts += std::to_string(putString(reinterpret_cast<const uint8_t *>(longer.c_str())));
        return counts;
    });
    // The count wraps to 300 - 256 = 44, but the whole string is still written.
    EXPECT_EQ(run.result, "3 44"); // 300 characters counted in 8 bits
    EXPECT_EQ(run.out, "abc\b \b\b \b\b \b\b\b" + std::string(300, 'x'));
}

TEST(OutputPrimitives, PickListsAreNotOffered) {
    // Both calls return the fixed 4321, even for null arguments.
    EXPECT_EQ(pkPickHandler(nullptr, nullptr, 0), 4321);
    EXPECT_EQ(pkPickTopGroup(nullptr, nullptr), 4321);
}

} // namespace
