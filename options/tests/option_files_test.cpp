// Line lists: an options file loaded as lines, stepped, commented out and
// written back byte for byte.
#include "options/option_files.h"

#include "foundation/guarded_memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

// Tests the options-file code on real files in a temporary directory: first the line lists that
// are loaded, stepped, commented out and written back, then the readers that fill a client option
// object from a user and a system options file. The line-list tests share one list, held as head,
// tail, cursor and count, which load() fills and TearDown frees. The reader tests run on
// OptionFilesTest, whose fresh() gives a new option object and error record. They write files,
// store command-line values where needed, run the prescans or the full reads, then check values
// and error record. In a full start-up, the prescans come first, then the user file, then the
// system file.
class LineListTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/optlines.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // gtest runs this even after a failed ASSERT in the test body, so tests that use the
        // member list need not free it themselves.
        freeResources(&head_, &tail_, &cursor_, &count_);
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string write(const std::string &name, const std::string &bytes) {
        std::string path = dir_ + "/" + name;
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file, so the caller can open the returned path at once. Binary mode keeps the bytes
        // as given.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string read(const std::string &path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Returns false both when the file cannot be opened and when the list cannot be built. A list
    // from an earlier load is not freed here; optGetFile replaces it.
    bool load(const std::string &path) {
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr)
            return false;
        int ok = optGetFile(f, &head_, &tail_, &cursor_, &count_);
        // optGetFile leaves the stream open for its caller, unlike optSetFile, which closes the
        // one it gets.
        fclose(f);
        return ok == 1;
    }

    std::string dir_;
    listElement_t *head_ = nullptr;
    listElement_t *tail_ = nullptr;
    // Null means that no step has been taken yet, so the next getNextString returns the head.
    listElement_t *cursor_ = nullptr;
    int count_ = 0;
};

TEST_F(LineListTest, LoadsEveryLineWithItsTerminatorAndWritesTheSameBytesBack) {
    // Comments, a blank line, a carriage return and a last line without a
    // newline all survive the round trip.
    const std::string bytes = "* comment\n\nSERVERNAME a\r\n   TCPPORT 1500\nlast";
    std::string in = write("in.opt", bytes);
    ASSERT_TRUE(load(in));
    // Four lines end in a newline and "last" does not: the comment, the blank line and the
    // unfinished line each count as one element.
    EXPECT_EQ(count_, 5);
    EXPECT_STREQ(head_->text, "* comment");
    EXPECT_EQ(head_->terminator, '\n');
    EXPECT_STREQ(tail_->text, "last");
    // A terminator of 0 records that no newline followed, which is how the writer knows not to add
    // one at the end.
    EXPECT_EQ(tail_->terminator, 0);

    std::string out = dir_ + "/out.opt";
    FILE *f = fopen(out.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The comparison on the next line depends on this close, since it reads the file again by
    // name. A further fclose here would close the stream twice.
    EXPECT_EQ(optSetFile(f, head_), 1); // closes the file
    EXPECT_EQ(read(out), bytes);
}

TEST_F(LineListTest, ALongLineIsCutIntoElementsWithoutTerminator) {
    std::string longLine(4000, 'x');
    ASSERT_TRUE(load(write("long.opt", longLine + "\n")));
    ASSERT_EQ(count_, 2);
    // OPTF_LINE_SIZE includes the ending null, so one element holds one character less. The count
    // of 2 needs a size at which 4000 characters exceed one element but fit in two.
    EXPECT_EQ(std::string(head_->text).size(), OPTF_LINE_SIZE - 1);
    // A cut is marked like a missing final newline. Written back, the two pieces therefore join
    // into one line again.
    EXPECT_EQ(head_->terminator, 0);
    EXPECT_EQ(std::string(head_->next->text).size(), 4000 - (OPTF_LINE_SIZE - 1));
    EXPECT_EQ(head_->next->terminator, '\n');
}

TEST_F(LineListTest, CursorStepsFromTheHeadAndCommentingOutPrefixesAnAsterisk) {
    ASSERT_TRUE(load(write("a.opt", "one\ntwo\n")));
    EXPECT_STREQ(getNextString(head_, &cursor_), "one");
    EXPECT_STREQ(getNextString(head_, &cursor_), "two");
    // The cursor stays on the element that getNextString returned last, so the line just looked at
    // is the one that gets commented out.
    EXPECT_STREQ(optCommentOutString(cursor_), "*two");
    EXPECT_STREQ(cursor_->text, "*two");
    EXPECT_EQ(getNextString(head_, &cursor_), nullptr);
    // At the end the next step starts again at the head.
    EXPECT_STREQ(getNextString(head_, &cursor_), "one");
}

TEST_F(LineListTest, LoadingReplacesTheOldListAndFreeingClearsEverything) {
    ASSERT_TRUE(load(write("a.opt", "one\ntwo\nthree\n")));
    // Moves the cursor off null, so that the check after the second load shows that loading resets
    // it.
    getNextString(head_, &cursor_);
    ASSERT_TRUE(load(write("b.opt", "four\n")));
    EXPECT_EQ(count_, 1);
    EXPECT_EQ(cursor_, nullptr);
    EXPECT_EQ(head_, tail_);
    EXPECT_STREQ(head_->text, "four");

    freeResources(&head_, &tail_, &cursor_, &count_);
    EXPECT_EQ(head_, nullptr);
    EXPECT_EQ(tail_, nullptr);
    EXPECT_EQ(count_, 0);
    // A null stream gives 0 as an ordinary failure, so a caller may pass the result of fopen
    // straight in and test only this return value.
    EXPECT_EQ(optGetFile(nullptr, &head_, &tail_, &cursor_, &count_), 0);
    EXPECT_EQ(optSetFile(nullptr, head_), 0);
}

TEST_F(LineListTest, TheSecondElementTypeBehavesTheSame) {
    std::string in = write("os.opt", "a\nb");
    FILE *f = fopen(in.c_str(), "r");
    ASSERT_NE(f, nullptr);
    // The same function names are overloaded for this element type. The list lives in local
    // variables, which TearDown does not know, so the test frees it itself.
    osListElement_t *head = nullptr, *tail = nullptr, *cursor = nullptr;
    int count = 0;
    ASSERT_EQ(optGetFile(f, &head, &tail, &cursor, &count), 1);
    fclose(f);
    EXPECT_EQ(count, 2);
    EXPECT_STREQ(getNextString(head, &cursor), "a");
    EXPECT_STREQ(optCommentOutString(cursor), "*a");
    std::string out = dir_ + "/os.out";
    // Passing fopen directly leaks nothing: optSetFile closes the stream, and a failed open shows
    // up as a result of 0.
    ASSERT_EQ(optSetFile(fopen(out.c_str(), "w"), head), 1);
    EXPECT_EQ(read(out), "*a\nb");
    freeResources(&head, &tail, &cursor, &count);
    EXPECT_EQ(head, nullptr);
}

} // namespace

// ---- Readers ---------------------------------------------------------------

#include "messages/trace.h"
#include "options/option_files_access.h"
#include "options/option_sources.h"
#include "options/tests/option_files_fixture.h"
#include "testing/setid_child.h"

#include <sys/auxv.h>

namespace {

using namespace optfile;

// These ids have to agree with the option table that the fixture hands to clientOptions, because
// the tests set options by keyword in a file and read them back by id.
constexpr int ID_TCPPORT = 367;
constexpr int ID_TCPSERVERADDRESS = 368;
constexpr int ID_MAXMIGRATORS = 486;

// Three stanzas behind a prologue; the prologue lines are added per case.
std::string systemFile(const std::string &prologue) {
    // The added prologue lands before the first SERVERNAME, where a stanza has not begun yet. Each
    // added line must bring its own newline, or it would run into "SERVERNAME a".
    return "* system options\n"
           "CHECKTHRESHOLDS 7\n" +
           prologue +
           "SERVERNAME a\n"
           "   TCPPORT 1501\n"
           "   TCPSERVERADDRESS host-a\n"
           "SERVERNAME b\n"
           "   TCPPORT 1502\n"
           "SERVERNAME c\n"
           "   TCPPORT 1503\n";
}

TEST_F(OptionFilesTest, TheServerInEffectFollowsCommandLineUserFileDefaultServerAndFirstStanza) {
    struct Case {
        const char *what;
        const char *prologue;
        const char *userFile;
        const char *commandLine; // preparsed server name
        // Server names are stored in upper case, so "b" in a file is expected back as "B".
        const char *server;
        // Follows DEFAULTSERVER, or else the first stanza, unless MIGRATESERVER names one. The
        // user file and the command line do not move it: with DEFAULTSERVER b and SERVERNAME c in
        // the user file, the server is C but the migrate server stays B.
        const char *migrateServer;
        // Shows which stanza was really read, not just which name was stored: a has 1501, b has
        // 1502 and c has 1503.
        long long tcpPort;
    };
    const Case cases[] = {
        {"first stanza", "", "", nullptr, "A", "A", 1501},
        {"default server", "DEFAULTSERVER b\n", "", nullptr, "B", "B", 1502},
        {"user file over default", "DEFAULTSERVER b\n", "SERVERNAME c\n", nullptr, "C", "B", 1503},
        {"abbreviated in user file", "", "se c\n", nullptr, "C", "A", 1503},
        {"migrate server kept", "DEFAULTSERVER b\nMIGRATESERVER c\n", "", nullptr, "B", "C", 1502},
        {"command line over all", "DEFAULTSERVER b\n", "SERVERNAME c\n", "a", "A", "B", 1501},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The preparsed marks and the stored names live in the option object, so without a new one
        // a case would inherit the server of the case before it.
        fresh();
        write("vud.sys", systemFile(c.prologue));
        write("vud.opt", c.userFile);
        if (c.commandLine != nullptr) {
            // Has to come before startUp, since the prescans already choose the server and must
            // find the mark that protects the command-line name.
            ASSERT_EQ(setPreparsed(ID_SERVERNAME, c.commandLine), 0);
        }
        ASSERT_EQ(startUp(), 0) << errKeyword(err_) << " line " << errLine();
        EXPECT_STREQ(serverName(opts_), c.server);
        EXPECT_STREQ(migrateServer(opts_), c.migrateServer);
        EXPECT_EQ(getNumber(opts_, ID_TCPPORT), c.tcpPort);
        // The option stands in the prologue, so its value is the same whichever stanza is chosen.
        EXPECT_EQ(getNumber(opts_, OPT_ID_CHECKTHRESHOLDS), 7);
        // Only stanza a names an address; the other stanzas keep the default.
        EXPECT_STREQ(textValue(opts_, ID_TCPSERVERADDRESS), c.tcpPort == 1501 ? "HOST-A" : "");
    }
}

TEST_F(OptionFilesTest, ACommandLineServerWithoutStanzaGives409NamingIt) {
    write("vud.sys", systemFile(""));
    ASSERT_EQ(setPreparsed(ID_SERVERNAME, "nosuch"), 0);
    // This prescan has no path parameter. It opens the file named in the error record, so the name
    // must be copied there before each call.
    StrCpy(errFileName(err_), path("vud.sys").c_str());
    EXPECT_EQ(optPrescanSysOptFile(opts_, err_), OPT_RC_NO_STANZA);
    EXPECT_STREQ(errKeyword(err_), "NOSUCH");

    resetError();
    std::string sys = path("vud.sys");
    // The full read takes the path as an argument instead and puts it into the record itself, as
    // the last check of this test shows.
    EXPECT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), OPT_RC_NO_STANZA);
    EXPECT_STREQ(errKeyword(err_), "NOSUCH");
    EXPECT_EQ(errFileName(err_), sys);
}

TEST_F(OptionFilesTest, PrescanValuesSurviveTheResetToDefaults) {
    write("vud.opt", "TRACEMAX 100\nSERVERNAME b\n");
    write("vud.sys", "SERVERNAME a\n  TCPPORT 1501\n"
                     "SERVERNAME b\n  ERRORLOGMAX 5\n  SCHEDLOGMAX 9\n  TCPPORT 1502\n");
    std::string opt = path("vud.opt");
    // The user file has to be prescanned first: its SERVERNAME b decides which stanza the system
    // prescan looks into. In the other order stanza a would be chosen.
    ASSERT_EQ(optPrescanTrOpt(opts_, opt.data(), err_), 0);
    StrCpy(errFileName(err_), path("vud.sys").c_str());
    ASSERT_EQ(optPrescanSysOptFile(opts_, err_), 0);
    // The prescan took only the prescan options of stanza b.
    EXPECT_STREQ(serverName(opts_), "B");
    EXPECT_EQ(getNumber(opts_, ID_TRACEMAX), 100);
    // The file gives the size in units of 1048576 bytes and the option holds bytes: 5 becomes
    // 5242880.
    EXPECT_EQ(getNumber(opts_, ID_ERRORLOGMAX), 5LL * 1048576);
    EXPECT_EQ(getNumber(opts_, ID_SCHEDLOGMAX), 9LL * 1048576);
    // Still the default, although stanza b says 1502; only the full read further down takes it.
    EXPECT_EQ(getNumber(opts_, ID_TCPPORT), 1500);

    // Sets an option that is not a prescan option to a value other than its default, so that the
    // reset has something visible to undo.
    ASSERT_EQ(validate(opts_, const_cast<char *>("33"), "CHECKTHRESHOLDS", 0, 1, 1), 0);
    resetToDefaults(opts_);
    EXPECT_EQ(getNumber(opts_, OPT_ID_CHECKTHRESHOLDS), 5); // back to its default
    EXPECT_STREQ(serverName(opts_), "B");
    EXPECT_EQ(getNumber(opts_, ID_TRACEMAX), 100);
    EXPECT_EQ(getNumber(opts_, ID_ERRORLOGMAX), 5LL * 1048576);
    EXPECT_EQ(getNumber(opts_, ID_SCHEDLOGMAX), 9LL * 1048576);

    // Reading the user file resets the same way and keeps them too.
    resetError();
    // The user read begins with its own reset to defaults, so the prescan values have to survive a
    // second time before the system read is added.
    ASSERT_EQ(optProcUserOptions(opts_, err_, opt.data(), 0), 0);
    std::string sys = path("vud.sys");
    ASSERT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), 0);
    EXPECT_STREQ(serverName(opts_), "B");
    EXPECT_EQ(getNumber(opts_, ID_TRACEMAX), 100);
    EXPECT_EQ(getNumber(opts_, ID_ERRORLOGMAX), 5LL * 1048576);
    EXPECT_EQ(getNumber(opts_, ID_TCPPORT), 1502);
}

TEST_F(OptionFilesTest, ErrorsNameCodeKeywordFileAndLine) {
    // One case needs a server name that is just rejected as too long; the record must still hold
    // the whole line in that case.
    const std::string longName(65, 'x');
    const std::string longPassword(70, 's');
    struct Case {
        const char *what;
        bool system;
        std::string content;
        // The pass changes what counts as an error. A user-file option in a stanza is ignored with
        // 0 and refused with 1, while a bad prescan value such as TRACEMAX abc is refused with 0
        // and skipped with 1.
        int secondPass;
        int rc;
        const char *keyword;
        int line;
        std::string lineText;
    };
    const Case cases[] = {
        {"option before the stanzas", true, "COMMMETHOD TCPIP\nSERVERNAME a\n", 0, 410,
         "COMMMETHOD", 1, "COMMMETHOD TCPIP"},
        {"unknown keyword in the prologue", true, "* TCPPORT 1\n\nBOGUS 1\nSERVERNAME a\n", 0, 400,
         "BOGUS", 3, "BOGUS 1"},
        {"bad prologue value", true, "CHECKTHRESHOLDS 0\nSERVERNAME a\n", 0, 400, "CHECKTHRESHOLDS",
         1, "CHECKTHRESHOLDS 0"},
        {"server name too long", true, "SERVERNAME " + longName + "\n", 0, 400, "SERVERNAME", 1,
         "SERVERNAME " + longName},
        {"empty server name", true, "SERVERNAME\n", 0, 400, "SERVERNAME", 1, "SERVERNAME"},
        {"a good stanza", true, "SERVERNAME a\nTCPPORT 1\n", 0, 0, "TCPPORT", 2, "TCPPORT 1"},
        {"no stanza at all", true, "CHECKTHRESHOLDS 5\n", 0, 409, "", 1, "CHECKTHRESHOLDS 5"},
        {"bad stanza value after comments", true,
         "SERVERNAME a\n  TCPPORT 1\n* TCPPORT 1\n\n  TCPPORT 0\n", 0, 400, "TCPPORT", 5,
         "  TCPPORT 0"},
        {"user-file option in a stanza is ignored", true, "SERVERNAME a\nHSMEVENTDESTROY yes\n", 0,
         0, "HSMEVENTDESTROY", 2, "HSMEVENTDESTROY yes"},
        {"... and refused in the second pass", true, "SERVERNAME a\nHSMEVENTDESTROY yes\n", 1, 400,
         "HSMEVENTDESTROY", 2, "HSMEVENTDESTROY yes"},
        {"unbalanced quote", true, "SERVERNAME a\nMIGRATESERVER \"abc\n", 0, 402, "MIGRATESERVER",
         2, "MIGRATESERVER \"abc"},
        {"bad number in the user file", false, "\n* x\nCHECKTHRESHOLDS 5x\n", 0, 400,
         "CHECKTHRESHOLDS", 3, "CHECKTHRESHOLDS 5x"},
        {"command parameter in the user file", false, "MAXMIGRATORS 4\nPP\n", 0, 400, "PP", 2,
         "PP"},
        {"bad prescan value", false, "TRACEMAX abc\n", 0, 400, "TRACEMAX", 1, "TRACEMAX abc"},
        {"... skipped in the second pass", false, "TRACEMAX abc\n", 1, 0, "TRACEMAX", 1,
         "TRACEMAX abc"},
        {"secret never in the record", false, "PASSWORD " + longPassword + "\n", 0, 400, "PASSWORD",
         1, "PASSWORD ****"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const char *name = c.system ? "vud.sys" : "vud.opt";
        std::string file = write(name, c.content);
        int rc = c.system ? optProcSysOptions(opts_, err_, file.data(), c.secondPass)
                          : optProcUserOptions(opts_, err_, file.data(), c.secondPass);
        EXPECT_EQ(rc, c.rc);
        EXPECT_STREQ(errKeyword(err_), c.keyword);
        EXPECT_EQ(errLine(), c.line);
        EXPECT_EQ(std::string(errLineText(err_)), c.lineText);
        EXPECT_EQ(std::string(errFileName(err_)), file);
    }
}

TEST_F(OptionFilesTest, FilesThatCannotBeOpenedGive406WithTheirPath) {
    std::string missing = path("none.sys");
    EXPECT_EQ(optProcSysOptions(opts_, err_, missing.data(), 0), OPT_RC_FILE_OPEN);
    EXPECT_EQ(std::string(errFileName(err_)), missing);

    fresh();
    StrCpy(errFileName(err_), missing.c_str());
    EXPECT_EQ(optPrescanSysOptFile(opts_, err_), OPT_RC_FILE_OPEN);
    EXPECT_EQ(std::string(errFileName(err_)), missing);

    // A user options file named by VUD_CONFIG must exist.
    fresh();
    std::string named = path("named.opt");
    setEnv("VUD_CONFIG", named.c_str());
    // An empty path asks the reader to find the file through the environment. The buffer has the
    // full path size because the opening function writes the path it chose into it.
    char empty[OPTF_PATH_SIZE] = "";
    EXPECT_EQ(optProcUserOptions(opts_, err_, empty, 0), OPT_RC_FILE_OPEN);
    EXPECT_EQ(std::string(errFileName(err_)), named);

    // A missing error record or a null path is refused as a bad argument, before the question of
    // whether the file exists matters.
    EXPECT_EQ(optProcSysOptions(opts_, nullptr, missing.data(), 0), OPT_RC_BAD_ARG);
    EXPECT_EQ(optProcSysOptions(opts_, err_, nullptr, 0), OPT_RC_BAD_ARG);
}

TEST_F(OptionFilesTest, AMissingDefaultUserFileIsNoErrorExceptForTheApiClient) {
    // VUD_DIR names the (empty) test directory, so the default is
    // dir/vud.opt, which does not exist.
    char empty[OPTF_PATH_SIZE] = "";
    // The value 33 differs from the default 5, so the last check of this half proves that the
    // defaults are applied even when there is no file to read.
    ASSERT_EQ(validate(opts_, const_cast<char *>("33"), "CHECKTHRESHOLDS", 0, 1, 1), 0);
    EXPECT_EQ(optProcUserOptions(opts_, err_, empty, 0), 0);
    EXPECT_EQ(std::string(errFileName(err_)), path("vud.opt"));
    EXPECT_EQ(getNumber(opts_, OPT_ID_CHECKTHRESHOLDS), 5); // defaults were applied

    // The API client looks at VUDI_CONFIG, and for it a user file that is not there ends the read
    // with an error.
    fresh(ctCLAPI);
    setEnv("VUDI_CONFIG", path("api.opt").c_str());
    char none[OPTF_PATH_SIZE] = "";
    EXPECT_EQ(optProcUserOptions(opts_, err_, none, 0), OPT_RC_FILE_OPEN);
    EXPECT_EQ(std::string(errFileName(err_)), path("api.opt"));
}

TEST_F(OptionFilesTest, ASystemFileOptionInTheUserFileIsIgnoredAndTakenFromTheStanza) {
    write("vud.opt", "TCPPORT 1999\nMAXMIGRATORS 9\n");
    write("vud.sys", "SERVERNAME a\n  TCPPORT 1501\n");
    std::string opt = path("vud.opt");
    ASSERT_EQ(optProcUserOptions(opts_, err_, opt.data(), 0), 0);
    // The 1999 from the user file was dropped without an error, leaving the default. The port can
    // only come from a stanza.
    EXPECT_EQ(getNumber(opts_, ID_TCPPORT), 1500);
    EXPECT_EQ(getNumber(opts_, ID_MAXMIGRATORS), 9);
    std::string sys = path("vud.sys");
    ASSERT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), 0);
    EXPECT_EQ(getNumber(opts_, ID_TCPPORT), 1501);
    // Reading the system file does not reset the options again, so what the user file set remains.
    EXPECT_EQ(getNumber(opts_, ID_MAXMIGRATORS), 9);
}

TEST_F(OptionFilesTest, ALineOf4000CharactersIsReadAsTwoStatements) {
    std::string first = "CHECKTHRESHOLDS 9";
    std::string second = "MAXMIGRATORS 7";
    // Pads with blanks to exactly 4000 characters: 17 for the first statement, 3969 blanks and 14
    // for the second. The cut falls among the blanks, so neither statement is split.
    std::string line = first + std::string(4000 - first.size() - second.size(), ' ') + second;
    ASSERT_GT(line.size(), OPTF_LINE_SIZE);
    std::string opt = write("vud.opt", "\n" + line + "\n");
    ASSERT_EQ(optProcUserOptions(opts_, err_, opt.data(), 0), 0);
    EXPECT_EQ(getNumber(opts_, OPT_ID_CHECKTHRESHOLDS), 9);
    EXPECT_EQ(getNumber(opts_, ID_MAXMIGRATORS), 7);
    EXPECT_EQ(errLine(), 3); // the rest of the long line counts as a line of its own
}

TEST_F(OptionFilesTest, UpdateFileChangesOnlyWhatItNamesAndStopsAtTheFirstFailure) {
    ASSERT_EQ(validate(opts_, const_cast<char *>("33"), "CHECKTHRESHOLDS", 0, 1, 1), 0);
    std::string upd = write("upd.opt", "MAXMIGRATORS 8\nMAXMIGRATORS 99\nMAXCANDPROCS 9\n");
    EXPECT_EQ(optProcUpdateOptions(opts_, err_, upd.data()), 400);
    EXPECT_EQ(errLine(), 2);
    // Unlike optProcUserOptions, an update does not start with a reset, so the earlier 33 stays.
    EXPECT_EQ(getNumber(opts_, OPT_ID_CHECKTHRESHOLDS), 33);
    // Statements accepted before the failure are kept, not rolled back, and the refused 99 leaves
    // the 8 alone.
    EXPECT_EQ(getNumber(opts_, ID_MAXMIGRATORS), 8);
    EXPECT_EQ(getNumber(opts_, 488), 5); // after the failure nothing more is read
}

TEST_F(OptionFilesTest, UserFilePrescanTakesOnlyPrescanOptionsByItsRules) {
    ASSERT_EQ(setPreparsed(ID_SERVERNAME, "cmd"), 0);
    std::string opt = write("vud.opt", "TRACEMAX 10\n"
                                       "TRACEMAX 20\n"           // only while zero
                                       "SERVERNAME user\n"       // the command line wins
                                       "ERRORLOGNAME /x/e.log\n" // belongs in vud.sys
                                       "TRACESEGSIZE 2000\n"     // out of range
                                       "MAXMIGRATORS 9\n");      // not a prescan option
    // The result reports that something was refused, yet the prescan keeps the good values and
    // notes the problem in the error list of the option object.
    EXPECT_EQ(optPrescanOptFile(opts_, opt.data(), err_), OPT_RC_INVALID);
    EXPECT_EQ(getNumber(opts_, ID_TRACEMAX), 10);
    EXPECT_STREQ(serverName(opts_), "CMD");
    EXPECT_STRNE(textValue(opts_, ID_ERRORLOGNAME), "/x/e.log");
    EXPECT_EQ(getNumber(opts_, ID_TRACESEGSIZE), 0);
    EXPECT_EQ(getNumber(opts_, ID_MAXMIGRATORS), 5);
    EXPECT_FALSE(errorListEmpty(opts_));

    // Without a preparsed name a later SERVERNAME replaces an earlier one.
    fresh();
    opt = write("vud.opt", "SERVERNAME one\nSERVERNAME two\n");
    EXPECT_EQ(optPrescanOptFile(opts_, opt.data(), err_), 0);
    // Here the last statement wins, in contrast to TRACEMAX, where the first non-zero value is
    // kept.
    EXPECT_STREQ(serverName(opts_), "TWO");
}

TEST_F(OptionFilesTest, SystemPrescanKeepsValuesAlreadySetAndTakesTheLogNames) {
    std::string sys = write("vud.sys", "DEFAULTSERVER b\n"
                                       "SERVERNAME a\n  SCHEDLOGMAX 1\n"
                                       "SERVERNAME b\n"
                                       "  SCHEDLOGMAX 2\n"
                                       "  ERRORLOGMAX 3\n"
                                       "  ERRORLOGNAME /log/b.log\n"
                                       "  NOSUCH 1\n");
    // Stands for a value set earlier. The prescan fills this option only while it is zero, so the
    // 3 in stanza b must not replace it.
    setNumber(opts_, ID_ERRORLOGMAX, 4LL * 1048576);
    StrCpy(errFileName(err_), sys.c_str());
    // The unknown keyword is the last line of the file, so the values of the lines before it have
    // been stored by the time the call fails.
    EXPECT_EQ(optPrescanSysOptFile(opts_, err_), OPT_RC_INVALID);
    EXPECT_STREQ(errKeyword(err_), "NOSUCH");
    EXPECT_EQ(errLine(), 8);
    EXPECT_STREQ(serverName(opts_), "B");
    EXPECT_STREQ(defaultServer(opts_), "B");
    // Comes from stanza b, the default server; the 1 in stanza a is passed over.
    EXPECT_EQ(getNumber(opts_, ID_SCHEDLOGMAX), 2LL * 1048576);
    EXPECT_EQ(getNumber(opts_, ID_ERRORLOGMAX), 4LL * 1048576); // already set: kept
    EXPECT_STREQ(textValue(opts_, ID_ERRORLOGNAME), "/log/b.log");
}

TEST_F(OptionFilesTest, StanzaResetRestoresTheServerOptions) {
    std::string sys = write("vud.sys", "SERVERNAME a\n"
                                       "  TCPPORT 1501\n"
                                       "  TCPSERVERADDRESS host-a\n"
                                       "  SHMPORT 1600\n"
                                       "  PASSWORDACCESS generate\n"
                                       "  NODENAME mynode\n");
    fresh(ctCLBackup);
    ASSERT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), 0);
    ASSERT_EQ(getNumber(opts_, ID_TCPPORT), 1501);
    // PASSWORDACCESS is held as a number: generate is 1 and prompt is 0.
    ASSERT_EQ(getNumber(opts_, ID_PASSWORDACCESS), 1);
    ASSERT_STRCASEEQ(textValue(opts_, OPT_ID_NODENAME), "mynode");
    // Set to a value other than the default so that the reset can be seen to leave options outside
    // the stanza alone.
    ASSERT_EQ(validate(opts_, const_cast<char *>("9"), "MAXMIGRATORS", 0, 1, 1), 0);
    EXPECT_EQ(optResetServerStanza(opts_), 0);
    EXPECT_EQ(getNumber(opts_, ID_TCPPORT), 1500);
    EXPECT_STREQ(textValue(opts_, ID_TCPSERVERADDRESS), "");
    EXPECT_EQ(getNumber(opts_, 349), 1510);
    EXPECT_EQ(getNumber(opts_, ID_PASSWORDACCESS), 0); // the table's PROMPT
    EXPECT_STREQ(textValue(opts_, OPT_ID_NODENAME), "");
    EXPECT_EQ(getNumber(opts_, ID_MAXMIGRATORS), 9); // not a stanza option

    // The space-management client keeps GENERATE; a preparsed node name stays.
    fresh(ctCLSpaceMGT);
    ASSERT_EQ(setPreparsed(OPT_ID_NODENAME, "cmdnode"), 0);
    ASSERT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), 0);
    // Clears the value that the file set, so that the 1 found after the reset must come from the
    // reset itself and not be a leftover.
    setNumber(opts_, ID_PASSWORDACCESS, 0);
    EXPECT_EQ(optResetServerStanza(opts_), 0);
    EXPECT_EQ(getNumber(opts_, ID_TCPPORT), 1500);
    EXPECT_EQ(getNumber(opts_, ID_PASSWORDACCESS), 1);
    EXPECT_STRCASEEQ(textValue(opts_, OPT_ID_NODENAME), "cmdnode");
}

TEST_F(OptionFilesTest, WithoutADomainTheLocalFileSystemsAreListedAgain) {
    std::string sys = write("vud.sys", "SERVERNAME a\n  TCPPORT 1501\n");
    ASSERT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), 0);
    // Set when the stanza has no DOMAIN, to have the local file systems listed again; an explicit
    // DOMAIN, as in the second half, leaves it at 0.
    EXPECT_EQ(opts_->refreshLocal, 1);
    EXPECT_EQ(opts_->domainMarker, nullptr);

    fresh();
    sys = write("vud.sys", "SERVERNAME a\n  DOMAIN /home /data\n");
    ASSERT_EQ(optProcSysOptions(opts_, err_, sys.data(), 0), 0);
    ASSERT_NE(opts_->domainList, nullptr);
    EXPECT_EQ(opts_->refreshLocal, 0);
}

TEST_F(OptionFilesTest, OpeningFindsTheFilesWhereTheEnvironmentPutsThem) {
    struct Case {
        const char *what;
        cliType_t client;
        const char *given;
        const char *vudConfig;
        const char *vudiConfig;
        bool vudDir;
        std::string expected;
    };
    const std::string dir = dir_;
    // Ordered by precedence: a given path wins, then VUD_CONFIG, then VUD_DIR, then the built-in
    // path. The API client skips both VUD variables and knows only VUDI_CONFIG and its own
    // built-in path.
    const Case cases[] = {
        {"given path", ctCLSpaceMGT, "/given/x.opt", "/env/c.opt", nullptr, true, "/given/x.opt"},
        {"VUD_CONFIG", ctCLSpaceMGT, "", "/env/c.opt", nullptr, true, "/env/c.opt"},
        {"VUD_DIR", ctCLSpaceMGT, "", nullptr, nullptr, true, dir + "/vud.opt"},
        {"built-in", ctCLSpaceMGT, "", nullptr, nullptr, false, OPT_DEFAULT_USER_FILE},
        {"API VUDI_CONFIG", ctCLAPI, "", "/env/c.opt", "/env/api.opt", true, "/env/api.opt"},
        {"API built-in", ctCLAPI, "", "/env/c.opt", nullptr, true, OPT_DEFAULT_API_USER_FILE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fresh(c.client);
        setEnv("VUD_CONFIG", c.vudConfig);
        setEnv("VUDI_CONFIG", c.vudiConfig);
        setEnv("VUD_DIR", c.vudDir ? dir.c_str() : nullptr);
        char p[OPTF_PATH_SIZE];
        StrCpy(p, c.given);
        FILE *f = optOpenUserOptionFile(opts_, p, "r");
        // The named files need not exist, so a null stream is no failure here. What is tested is
        // the path, which is filled in whether or not the open succeeds.
        if (f != nullptr)
            fclose(f);
        EXPECT_EQ(std::string(p), c.expected);
        // The choice is also kept in the option object, so it has to agree with the caller's
        // buffer.
        EXPECT_EQ(std::string(userFileInUse(opts_)), c.expected);
    }

    // The system file defaults to vud.sys in the installation directory.
    fresh();
    // Relies on VUD_DIR still naming the test directory, as the last case above leaves it; fresh()
    // does not touch the environment.
    write("vud.sys", "SERVERNAME a\n");
    char p[OPTF_PATH_SIZE] = "";
    FILE *f = optOpenSystemOptionFile(opts_, p, "r");
    EXPECT_NE(f, nullptr);
    if (f != nullptr)
        fclose(f);
    EXPECT_EQ(std::string(p), path("vud.sys"));
}

// A program running set-id takes neither options file from the caller's
// VUD_CONFIG or VUD_DIR: both are the built-in ones.
TEST_F(OptionFilesTest, ASetIdProgramTakesNoFileFromTheCallersVariables) {
    // The test body runs twice. The first process starts a set-id child that runs this same test,
    // reports its result and returns; the child passes over this block and does the checks.
    if (!inSetIdChild()) {
        // The filter has to match the suite and test name exactly, so renaming the test means
        // changing this string too.
        int rc = runAsSetIdChild("OptionFilesTest.ASetIdProgramTakesNoFileFromTheCallersVariables",
                                 {{"VUD_DIR", "/tmp/evil"}, {"VUD_CONFIG", "/tmp/evil/vud.opt"}});
        if (rc == -1)
            GTEST_SKIP() << "needs root to run a set-user-id copy of the test";
        EXPECT_EQ(0, rc);
        return;
    }
    // Makes sure that the kernel really marked the child as set-id. Without that, the path checks
    // below would say nothing about such a program.
    ASSERT_NE(0u, getauxval(AT_SECURE));
    for (bool named : {true, false}) {
        SCOPED_TRACE(named ? "VUD_CONFIG" : "VUD_DIR");
        if (!named)
            unsetenv("VUD_CONFIG");
        fresh(ctCLSpaceMGT);
        char p[OPTF_PATH_SIZE] = "";
        FILE *f = optOpenUserOptionFile(opts_, p, "r");
        if (f != nullptr)
            fclose(f);
        EXPECT_EQ(std::string(p), OPT_DEFAULT_USER_FILE);
    }
    fresh(ctCLSpaceMGT);
    char p[OPTF_PATH_SIZE] = "";
    FILE *f = optOpenSystemOptionFile(opts_, p, "r");
    if (f != nullptr)
        fclose(f);
    EXPECT_EQ(std::string(p), std::string(OPT_DEFAULT_BA_DIR) + "/vud.sys");
    // The fixture's clean-up runs a shell, which would drop the set-id ids.
    EXPECT_EQ(0, setresgid(0, 0, 0));
    EXPECT_EQ(0, setresuid(0, 0, 0));
}

TEST_F(OptionFilesTest, LineListsAreCheckedByTheFileRules) {
    write("edit.sys", "CHECKTHRESHOLDS 6\nSERVERNAME a\n* note\n  TCPPORT 0\n");
    FILE *f = fopen(path("edit.sys").c_str(), "r");
    ASSERT_NE(f, nullptr);
    listElement_t *head = nullptr, *tail = nullptr, *cursor = nullptr;
    int count = 0;
    ASSERT_EQ(optGetFile(f, &head, &tail, &cursor, &count), 1);
    fclose(f);
    // On a failure the cursor is left on the offending element, so the caller can show that line
    // or comment it out and check again.
    EXPECT_EQ(optGetNextErrorString(opts_, &head, &tail, &cursor, &count, 0, 1), 400);
    EXPECT_EQ(count, 4);
    ASSERT_NE(cursor, nullptr);
    EXPECT_STREQ(cursor->text, "  TCPPORT 0");
    // Commented out, the list passes.
    optCommentOutString(cursor);
    // The last argument picks the rules: 1 checks the list as a system file, 0 as a user file.
    // Checking leaves the number of lines unchanged.
    EXPECT_EQ(optGetNextErrorString(opts_, &head, &tail, &cursor, &count, 0, 1), 0);
    EXPECT_EQ(count, 4);
    // As a user options file (valid mode 1, the single options file) the
    // prologue rules do not apply.
    EXPECT_EQ(optGetNextErrorString(opts_, &head, &tail, &cursor, &count, 0, 0), 0);
    freeResources(&head, &tail, &cursor, &count);
}

TEST_F(OptionFilesTest, APasswordReadFromAFileIsNeverTraced) {
    std::string secret = "Sup3rSecret";
    // The second line uses the abbreviated keyword and a password that starts with the same
    // secret, so a single search of the trace finds a leak from either line.
    std::string opt = write("vud.opt", "PASSWORD " + secret + "\npas " + secret + "x\n");
    ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    // Tracing is fully on before the file is touched, so loading, writing back and reading the
    // options are all covered.
    ASSERT_EQ(trEnable("ALL", 0), 0);

    FILE *f = fopen(opt.c_str(), "r");
    ASSERT_NE(f, nullptr);
    listElement_t *head = nullptr, *tail = nullptr, *cursor = nullptr;
    int count = 0;
    ASSERT_EQ(optGetFile(f, &head, &tail, &cursor, &count), 1);
    fclose(f);
    std::string out = path("copy.opt");
    ASSERT_EQ(optSetFile(fopen(out.c_str(), "w"), head), 1);
    freeResources(&head, &tail, &cursor, &count);
    EXPECT_EQ(optProcUserOptions(opts_, err_, opt.data(), 0), 0);

    // The trace is switched off and shut down before its file is read back and searched.
    trEnable("-ALL", 0);
    trReset(1);
    delete_TraceObject();
    std::string trace = read(path("t.out"));
    // Proves that the password statement did reach the trace in masked form; otherwise an empty
    // trace would pass the next check.
    EXPECT_NE(trace.find("PASSWORD ****"), std::string::npos);
    EXPECT_EQ(trace.find(secret), std::string::npos);
    // The record holds the last line read. The keyword stays as it was typed, and only the value
    // is masked.
    EXPECT_EQ(std::string(errLineText(err_)), "pas ****");
    // The file itself is written back unchanged.
    EXPECT_EQ(read(out), read(opt));
}

} // namespace

// A node name given on the command line wins over the user options file,
// whose read starts with a reset of the options to their defaults.
TEST_F(OptionFilesTest, PreparsedNodeNameSurvivesTheUserFile) {
    fresh(ctCLSpaceMGT);
    ASSERT_EQ(setPreparsed(OPT_ID_NODENAME, "cmdnode"), 0);
    std::string opt = write("vud.opt", "NODENAME filenode\n");
    ASSERT_EQ(optProcUserOptions(opts_, err_, opt.data(), 0), 0);
    // Compared without regard to case, because the test is about which name won and not about how
    // it is stored.
    EXPECT_STRCASEEQ(textValue(opts_, OPT_ID_NODENAME), "cmdnode");
}
