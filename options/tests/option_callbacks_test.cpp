// The acceptors that rows name instead of the generic parser: a table of
// values per acceptor (stored when applied, nothing stored when only
// checked), then the rules that need more than one statement, a flag or a
// message.
#include "options/tests/callback_test_support.h"

#include <ostream>
#include <sys/stat.h>
#include <string>

#include "messages/display_formats.h"
#include "options/option_callbacks.h"
#include "platform/system_info.h"

namespace {

using cbtest::callRow;
using cbtest::names;

// The display formats and trace classes are process-wide: every test leaves
// them as it found them.
class CallbackTest : public cbtest::FormatsKeptFixture {
protected:
    // The base class goes first, so the display formats are saved before the test does anything to
    // them. ASSERT is needed because every test of this fixture goes through opts, which make
    // creates; if that fails, GoogleTest does not run the body.
    void SetUp() override {
        FormatsKeptFixture::SetUp();
        ASSERT_TRUE(make(ctCLBackup));
    }
    void TearDown() override {
        FormatsKeptFixture::TearDown();
        // Some tests switch on trace classes by applying TRACEFLAGS or TFLAGS; the leading minus
        // with ALL switches them off again for the next test.
        trEnable("-ALL", 1);
    }
};

// ---- One statement per case ---------------------------------------------------------

constexpr int SAME = -1;

// One statement with its outcome when applied and when only checked. Rows end early where the
// defaults hold: the same code in both runs and no store on a check. A row may have both an error
// code and a stored value, as "30 X" does: it returns 400 and the 30 is kept all the same.
struct CallbackCase {
    const char *keyword;
    const char *value; // null: no value
    int rc;
    const char *stored; // the value afterwards, null: unchanged
    int checkRc = SAME; // when only checked, if it differs
    bool storesOnCheck = false;
};

// GoogleTest finds this function by its name and the type of its argument and uses it to print the
// parameter of a case. A null value has to be caught here, since streaming a null char pointer is
// undefined.
void PrintTo(const CallbackCase &c, std::ostream *os) {
    *os << c.keyword << " '" << (c.value ? c.value : "<null>") << "'";
}

// One character more than the 64 that a node name may have.
const std::string longName(65, 'n');
// 1280 characters between the quotes are refused with 400. The table below keeps pointers into
// both strings, so they have to be defined before it and stay unchanged.
const std::string longCommand = "'" + std::string(1280, 'c') + "'";

// Numbers take C prefixes: 010 is octal, so 8 * 1024 = 8192. TCPBUFFSIZE 512 would be 524288 bytes
// and is held at 524287, while a TCPWINDOWSIZE above 2048 is accepted and cut to 2048 * 1024 =
// 2097152. Retention NO is kept as 10000, one above the largest number of days. MANAGEDSERVICES
// adds 1 for schedule and 2 for webclient, so both give 3. An unclosed quote gives 402 for
// NODENAME but 177 for ASNODENAME.
const CallbackCase callbackCases[] = {
    // Communication methods of this platform, by minimum abbreviation.
    {"COMMMETHOD", "TCPIP", 0, "1"},
    {"COMMMETHOD", "v6tcp", 0, "6"},
    {"COMMMETHOD", "SHARED", 0, "3"},
    {"COMMMETHOD", "sharedmem", 0, "3"},
    {"COMMMETHOD", "NAMEDPIPES", 400, nullptr},
    {"COMMMETHOD", "ZIMEM", 400, nullptr},
    {"COMMMETHOD", "TC", 400, nullptr},
    {"COMMMETHOD", "V6", 400, nullptr},
    {"LANFREECOMMMETHOD", "SHAREDMEM", 0, "3"},
    {"LANFREECOMMMETHOD", "ZIMEM", 400, nullptr},
    {"LANFREECOMMMETHOD", "NAMEDPIPES", 400, nullptr},
    // Buffer sizes in kilobytes, stored in bytes.
    {"TCPBUFFSIZE", "32", 0, "32768"},
    {"TCPBUFFSIZE", "0x20", 0, "32768"},
    {"TCPBUFFSIZE", "010", 0, "8192"},
    {"TCPBUFFSIZE", "1", 0, "1024"},
    {"TCPBUFFSIZE", "512", 0, "524287"},
    {"TCPBUFFSIZE", "0", 400, nullptr},
    {"TCPBUFFSIZE", "513", 400, nullptr},
    {"TCPBUFFSIZE", "-1", 400, nullptr},
    {"TCPBUFFSIZE", "32k", 400, nullptr},
    {"TCPWINDOWSIZE", "4096", 0, "2097152", SAME, true},
    {"TCPWINDOWSIZE", "2048", 0, "2097152", SAME, true},
    {"TCPWINDOWSIZE", "63", 0, "64512", SAME, true},
    {"TCPWINDOWSIZE", "0", 0, "0", SAME, true},
    {"TCPWINDOWSIZE", "99999999999", 0, "2097152", SAME, true},
    {"TCPWINDOWSIZE", "-1", 400, nullptr},
    {"TCPWINDOWSIZE", "big", 400, nullptr},
    // Display formats.
    {"DATEFORMAT", "6", 400, nullptr},
    {"DATEFORMAT", "7", 0, "7"},
    {"DATEFORMAT", "0", 0, "0"},
    {"DATEFORMAT", "3x", 0, "3"},
    {"DATEFORMAT", "x3", 400, nullptr},
    {"TIMEFORMAT", "0", 0, "0"},
    {"TIMEFORMAT", "5", 0, "5"},
    {"TIMEFORMAT", "6", 400, nullptr},
    {"NUMBERFORMAT", "0", 400, nullptr},
    {"NUMBERFORMAT", "1", 0, "1"},
    {"NUMBERFORMAT", "6", 0, "6"},
    {"NUMBERFORMAT", "7", 400, nullptr},
    {"NUMBERFORMAT", "x", 400, nullptr},
    {"NUMBERFORMAT", "99999999999", 400, nullptr},
    // Log retention: N, or days (at most 9999) and D or S.
    {"ERRORLOGRETENTION", "NO", 0, "10000"},
    {"ERRORLOGRETENTION", "n", 0, "10000"},
    {"ERRORLOGRETENTION", "30 S", 0, "30"},
    {"ERRORLOGRETENTION", "30,d", 0, "30"},
    {"ERRORLOGRETENTION", "'30,S'", 0, "30"},
    {"ERRORLOGRETENTION", "0x10", 0, "16"},
    {"ERRORLOGRETENTION", "9999", 0, "9999"},
    {"ERRORLOGRETENTION", "30 X", 400, "30", 0},
    {"ERRORLOGRETENTION", "10000", 400, nullptr},
    {"ERRORLOGRETENTION", "65536", 400, nullptr},
    {"ERRORLOGRETENTION", "keep", 400, nullptr},
    {"ERRORLOGRETENTION", "-1", 400, nullptr},
    {"SCHEDLOGRETENTION", "7 s", 0, "7"},
    // Node names.
    {"NODENAME", "mynode", 0, "MYNODE"},
    {"NODENAME", "'my node'", 0, "MY NODE"},
    {"NODENAME", "my*node", 407, nullptr},
    {"NODENAME", "node#1", 407, nullptr},
    {"NODENAME", "'open", 402, nullptr},
    {"NODENAME", "''", 400, nullptr},
    {"NODENAME", longName.c_str(), 400, nullptr},
    {"OFFLOADNODENAME", "offnode", 0, "OFFNODE"},
    {"OFFLOADNODENAME", "off*", 407, nullptr},
    {"VIRTUALNODENAME", "vnode", 0, "VNODE"},
    {"VIRTUALNODENAME", "v#", 407, nullptr},
    {"ASNODENAME", "target", 0, "TARGET"},
    {"ASNODENAME", "'open", 177, nullptr},
    {"ASNODENAME", "a*b", 407, nullptr},
    {"ASNODENAME", longName.c_str(), 400, nullptr},
    {"ASNODENAME", "''", 400, nullptr},
    // Commands and texts.
    {"PRESCHEDULECMD", "run.sh", 0, "run.sh"},
    {"PRESCHEDULECMD", "'/opt/x/pre cmd' -a", 0, "/opt/x/pre cmd"},
    {"PRESCHEDULECMD", "'open", 402, nullptr},
    {"PRESCHEDULECMD", longCommand.c_str(), 400, nullptr},
    {"PRENSCHEDULECMD", "prn.sh", 0, "prn.sh"},
    {"POSTNSCHEDULECMD", "post.sh", 0, "post.sh"},
    {"PRESNAPSHOTCMD", "snap.sh", 0, "snap.sh"},
    {"POSTSNAPSHOTCMD", "'open", 402, nullptr},
    {"MEMORYEFFICIENTBACKUP", "DISKCACHEM", 0, "1"},
    {"MEMORYEFFICIENTBACKUP", "yes", 0, "1"},
    {"MEMORYEFFICIENTBACKUP", "no", 0, "0"},
    {"MEMORYEFFICIENTBACKUP", "maybe", 400, nullptr},
    {"MEMORYEFFICIENTBACKUP", "'open", 402, nullptr},
    {"MANAGEDSERVICES", "schedule", 0, "1"},
    {"MANAGEDSERVICES", "webclient,schedule", 0, "3"},
    {"MANAGEDSERVICES", "'webclient schedule'", 0, "3"},
    {"MANAGEDSERVICES", "sched", 0, "1"},
    {"MANAGEDSERVICES", "sche", 400, nullptr},
    {"MANAGEDSERVICES", "NONE", 400, "0"},
    {"MANAGEDSERVICES", "schedule bogus", 400, "1", SAME},
    {"REVOKEREMOTEACCESS", "none", 0, "65535", 0},
    {"REVOKEREMOTEACCESS", "'access'", 0, "0", 0},
    {"REVOKEREMOTEACCESS", "NO", 400, nullptr, 0},
    {"REVOKEREMOTEACCESS", "'open", 400, nullptr, 0}, // the outer quote goes first
    {"REVOKEREMOTEACCESS", "''x", 402, nullptr},
    {"VMLIST", "vmA,vmB'\"", 0, "vmA,vmB"},
    {"VMLIST", "a'\"b'\"c", 0, "abc"},
    {"DOMAIN.VMFULL", "Vm1 'x'", 0, "Vm1 'x'"},
    {"LANGUAGE", "german", 0, nullptr},
    // Trace classes: a list the trace facility knows.
    {"TRACEFLAGS", "config", 0, "config"},
    {"TRACEFLAGS", "'config,fs'", 0, "config fs"},
    {"TRACEFLAGS", "nosuchclass", 400, nullptr, 0},
    {"TRACEFLAGS", nullptr, 109, nullptr},
    {"TFLAGS", "", 109, nullptr},
};

class OptionCallbacks : public CallbackTest, public ::testing::WithParamInterface<CallbackCase> {};

// Two runs of one row: applied, then only checked on options made anew, so the value stored by the
// first run cannot hide a store in the second. The start value is read from the first object and
// serves both runs, which relies on make giving the same one each time.
TEST_P(OptionCallbacks, StoreWhenAppliedAndNothingWhenChecked) {
    const CallbackCase &c = GetParam();
    int id = opts->optGetOptionId(c.keyword);
    // An id that is not positive means the keyword was not found, and the reads below would have
    // no option to look at.
    ASSERT_GT(id, 0);
    std::string before = valueText(*opts, static_cast<uint16_t>(id));
    EXPECT_EQ(callRow(*opts, c.keyword, c.value, 1, OPT_SRC_FILE), c.rc);
    EXPECT_EQ(valueText(*opts, static_cast<uint16_t>(id)), c.stored ? c.stored : before);

    ASSERT_TRUE(make(ctCLBackup));
    // Some acceptors answer a check more mildly than an applied statement: REVOKEREMOTEACCESS NO
    // gives 400 when applied and 0 when checked, and so does an unknown trace class.
    EXPECT_EQ(callRow(*opts, c.keyword, c.value, 0, OPT_SRC_FILE),
              c.checkRc == SAME ? c.rc : c.checkRc);
    // Rows marked storesOnCheck expect the new value here as well; in this table those are the
    // accepted window sizes. The other rows must still show the start value.
    std::string checked = c.storesOnCheck && c.stored ? c.stored : before;
    EXPECT_EQ(valueText(*opts, static_cast<uint16_t>(id)), checked);
}

INSTANTIATE_TEST_SUITE_P(Table, OptionCallbacks, ::testing::ValuesIn(callbackCases));

// Blanks inside a name are allowed, while an asterisk, #, control characters and bytes beyond
// ASCII give 407. An empty name passes with 0 here; it is the acceptor that refuses it, as
// NODENAME does with 400 in the table.
TEST(NodeNames, CharactersThatAreNotAllowed) {
    const struct {
        const char *name;
        int rc;
    } cases[] = {
        {"NODE-1.A", 0}, {"A B", 0},    {"", 0},        {"A*B", 407},
        {"#A", 407},     {"A\tB", 407}, {"A\x01", 407}, {"\xC3\xA9", 407},
    };
    for (const auto &c : cases)
        EXPECT_EQ(optCheckNodeName(c.name), c.rc) << c.name;
}

// ---- Rules across statements ------------------------------------------------------------

TEST_F(CallbackTest, TheWindowSizeThatIsHeldIsReported) {
    std::string dir = cbtest::makeTempDir("cbwindow");
    {
        cbtest::MessageCapture messages;
        ASSERT_TRUE(messages.ok());
        // The capture works in dir, so it lives in an inner block and is gone before the directory
        // is removed.
        cbtest::TraceCapture trace(dir, "CONFIG");
        ASSERT_TRUE(trace.ok());
        EXPECT_EQ(callRow(*opts, "TCPWINDOWSIZE", "4096", 1, OPT_SRC_FILE), 0);
        EXPECT_EQ(opts->tcpwindowsize, 2048 * 1024);
        EXPECT_EQ(callRow(*opts, "TCPWINDOWSIZE", "64", 1, OPT_SRC_FILE), 0);
        std::string text = trace.text();
        // Five-digit numbers are shown with their last four digits.
        size_t at = text.find("QRM1099W");
        // ASSERT and not EXPECT, because substr would throw if the position were npos.
        ASSERT_NE(at, std::string::npos) << text;
        std::string line = text.substr(at, text.find('\n', at) - at);
        // The warning names both sizes in kilobytes, the one asked for and the one that is used.
        EXPECT_NE(line.find("4096"), std::string::npos) << line;
        EXPECT_NE(line.find("2048"), std::string::npos) << line;
        // The search goes on one character behind the first hit, so it would find a second warning
        // from the statement with 64.
        EXPECT_EQ(text.find("QRM1099W", at + 1), std::string::npos) << "64 KB is not held";
    }
    cbtest::removeTree(dir);
}

TEST_F(CallbackTest, FormatsAreAppliedWhenStored) {
    // A format lives in two places, the option field and a process-wide variable. A check must
    // leave the variable at the value the fixture saved; an applied statement sets it at once,
    // with no further call.
    EXPECT_EQ(callRow(*opts, "DATEFORMAT", "3", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(date_fmt, savedDate);
    EXPECT_EQ(callRow(*opts, "DATEFORMAT", "3", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(date_fmt, 3u);
    EXPECT_EQ(callRow(*opts, "TIMEFORMAT", "2", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(time_fmt, 2u);
    EXPECT_EQ(callRow(*opts, "NUMBERFORMAT", "4", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(number_fmt, 4u);
    EXPECT_EQ(opts->numberformat, 4);
}

// A name that cannot be used is not an error to the caller: the call returns 0, the name in force
// stays, and the messages tell which one that is. An unclosed quote is treated differently and
// gives 402.
TEST_F(CallbackTest, AnUnusableErrorLogNameKeepsTheOneInForce) {
    cbtest::MessageCapture messages;
    ASSERT_TRUE(messages.ok());
    EXPECT_EQ(callRow(*opts, "ERRORLOGNAME", "/var/log/h/e.log", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->errorlogname, "/var/log/h/e.log");
    EXPECT_STREQ(opts->errorLogDir, "/var/log/h");
    EXPECT_TRUE(cbtest::shownMessages().empty());

    const std::string tooLong(1300, 'e');
    for (const std::string &value : {tooLong, std::string("''")}) {
        // The captured messages are cleared for each value, or the second round could pass on
        // those of the first.
        cbtest::shownMessages().clear();
        EXPECT_EQ(callRow(*opts, "ERRORLOGNAME", value.c_str(), 1, OPT_SRC_FILE), 0);
        EXPECT_STREQ(opts->errorlogname, "/var/log/h/e.log");
        std::string shown = messages.all();
        EXPECT_NE(shown.find("QRM1340E"), std::string::npos) << shown;
        EXPECT_NE(shown.find("QRM1341I"), std::string::npos) << shown;
        EXPECT_NE(shown.find("/var/log/h/e.log"), std::string::npos) << shown;
    }
    EXPECT_EQ(callRow(*opts, "ERRORLOGNAME", "'/open", 1, OPT_SRC_FILE), 402);
    // A name without a directory keeps the directory of the last one.
    EXPECT_EQ(callRow(*opts, "ERRORLOGNAME", "plain.log", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->errorlogname, "plain.log");
    EXPECT_STREQ(opts->errorLogDir, "/var/log/h");
    // A check accepts the good name with 0 and leaves the field alone.
    EXPECT_EQ(callRow(*opts, "ERRORLOGNAME", "/x/y.log", 0, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->errorlogname, "plain.log");
}

TEST_F(CallbackTest, RetentionModeLetters) {
    // Number and letter are kept apart: "31" without a letter leaves the mode at S. The error log
    // and the schedule log have a mode each, so the S set here does not touch the D of the other.
    EXPECT_EQ(callRow(*opts, "ERRORLOGRETENTION", "30 S", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->errorLogRetMode, 'S');
    EXPECT_EQ(opts->schedLogRetMode, 'D');
    EXPECT_EQ(callRow(*opts, "ERRORLOGRETENTION", "31", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->errorLogRetMode, 'S');
    // A later statement that asks for deletion gets it.
    EXPECT_EQ(callRow(*opts, "ERRORLOGRETENTION", "32 d", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->errorLogRetMode, 'D');
    EXPECT_EQ(callRow(*opts, "SCHEDLOGRETENTION", "5,s", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->schedLogRetMode, 'S');
    EXPECT_EQ(opts->schedlogretention, 5);
    // The D is accepted, but with apply 0 the mode stays S.
    EXPECT_EQ(callRow(*opts, "SCHEDLOGRETENTION", "6 D", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->schedLogRetMode, 'S');
}

TEST_F(CallbackTest, VirtualNodeNameRules) {
    // Not from the system options file.
    opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    EXPECT_EQ(callRow(*opts, "VIRTUALNODENAME", "v1", 1, OPT_SRC_FILE), 400);
    opts->optSetValidMode(OPT_MODE_USER_FILE);

    EXPECT_EQ(callRow(*opts, "NODENAME", "real", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->nodeNameSet, 1);
    // The node name itself cannot be its virtual name.
    EXPECT_EQ(callRow(*opts, "VIRTUALNODENAME", "Real", 1, OPT_SRC_FILE), 408);
    char host[PS_HOST_NAME_SIZE];
    psGetComputerName(host);
    // The name of this machine is refused as a virtual name too, but the outcome depends on where
    // the test runs. A host name that is empty, longer than 64 characters or has characters that
    // are not allowed would be refused for another reason than 408, so it is left out.
    if (host[0] != '\0' && strlen(host) <= 64 && optCheckNodeName(host) == 0) {
        EXPECT_EQ(callRow(*opts, "VIRTUALNODENAME", host, 1, OPT_SRC_FILE), 408) << host;
    }
    EXPECT_STREQ(opts->nodename, "REAL");

    opts->passwordaccess = 1; // GENERATE
    opts->encryptkey = 1;     // SAVE
    // Taking a virtual name sets passwordaccess from GENERATE to 0 and encryptkey from SAVE to 0.
    // An encryptkey of 2 is left alone, as the second statement shows.
    EXPECT_EQ(callRow(*opts, "VIRTUALNODENAME", "proxy", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->nodename, "PROXY");
    EXPECT_EQ(opts->virtualNodeSet, 1);
    EXPECT_EQ(opts->passwordaccess, 0);
    EXPECT_EQ(opts->encryptkey, 0);
    opts->encryptkey = 2; // GENERATE stays
    EXPECT_EQ(callRow(*opts, "VIRTUALNODENAME", "proxy2", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->encryptkey, 2);

    // Node names read afterwards do not replace the virtual one; the system
    // options file may not name it.
    EXPECT_EQ(callRow(*opts, "NODENAME", "other", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->nodename, "PROXY2");
    opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    // The match with the virtual name PROXY2 again ignores case. A different name is no conflict:
    // "third" returns 0 and is dropped like the one before.
    EXPECT_EQ(callRow(*opts, "NODENAME", "proxy2", 1, OPT_SRC_FILE), 408);
    EXPECT_EQ(callRow(*opts, "NODENAME", "third", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->nodename, "PROXY2");
}

TEST_F(CallbackTest, AnEmptyAsNodeNameOnlyFromTheEditor) {
    // The editor may clear the name with an empty value; the same value from the options file or
    // from the application source is an error. Either kind of quotes counts as empty.
    EXPECT_EQ(callRow(*opts, "ASNODENAME", "''", 1, OPT_SRC_EDITOR), 0);
    EXPECT_EQ(callRow(*opts, "ASNODENAME", "''", 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(callRow(*opts, "ASNODENAME", "\"\"", 1, OPT_SRC_APPL), 400);
    EXPECT_STREQ(opts->asnodename, "");
}

TEST_F(CallbackTest, ScheduleCommandsWaitFlagsAndBlankCommands) {
    // PRESCHEDULECMD and PRENSCHEDULECMD write the same field and differ in preCmdWait, 1 for the
    // first and 0 for the second; the POST pair does the same with postCmdWait. The later
    // statement decides both text and flag.
    EXPECT_EQ(callRow(*opts, "PRESCHEDULECMD", "pre.sh", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->preCmdWait, 1);
    EXPECT_EQ(callRow(*opts, "PRENSCHEDULECMD", "prn.sh", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->preCmdWait, 0);
    EXPECT_STREQ(opts->preschedulecmd, "prn.sh");
    EXPECT_EQ(callRow(*opts, "POSTNSCHEDULECMD", "pn.sh", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->postCmdWait, 0);
    EXPECT_EQ(callRow(*opts, "POSTSCHEDULECMD", "post.sh", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->postCmdWait, 1);
    EXPECT_STREQ(opts->postschedulecmd, "post.sh");

    // An empty or blank command is noted; the command in force stays.
    EXPECT_EQ(callRow(*opts, "PRESCHEDULECMD", "\"\"", 1, OPT_SRC_FILE), 0);
    // Pre and post command have a blank flag each, so an empty pre command must not mark the post
    // command.
    EXPECT_EQ(opts->preCmdBlank, 1);
    EXPECT_EQ(opts->postCmdBlank, 0);
    EXPECT_STREQ(opts->preschedulecmd, "prn.sh");
    // A quoted value that starts with a blank counts as blank whatever follows it, so the x is not
    // stored.
    EXPECT_EQ(callRow(*opts, "POSTSCHEDULECMD", "' x'", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->postCmdBlank, 1);
    EXPECT_STREQ(opts->postschedulecmd, "post.sh");

    // Checking changes no flag.
    opts->preCmdBlank = 0;
    EXPECT_EQ(callRow(*opts, "PRENSCHEDULECMD", "''", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "PRENSCHEDULECMD", "w.sh", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->preCmdBlank, 0);
    // The 1 comes from the empty PRESCHEDULECMD above: it set the wait flag although its command
    // was not stored. An applied PRENSCHEDULECMD would have made it 0 again, so this line shows
    // that the checks did not.
    EXPECT_EQ(opts->preCmdWait, 1);
    EXPECT_STREQ(opts->preschedulecmd, "prn.sh");
}

// Commands the server pushes run only where the local options allow them;
// the server cannot set the permission itself.
TEST_F(CallbackTest, ServerPushedCommandsNeedTheLocalOptionsConsent) {
    // Both settings start as disabled, so the refusals below hold without any local statement.
    EXPECT_EQ(opts->srvprepostscheddisabled, 1);
    EXPECT_EQ(opts->srvprepostsnapdisabled, 1);
    for (uint16_t id : {740, 742}) {
        const optSharedOptionTableEntry_t *k = opts->optGetShTabP()->optSTGetEntry(id);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->kind, OPT_KW_CLIENT_ONLY) << k->keyword;
    }

    // Each keyword with the field it writes. The pointers lead into the object behind opts, so
    // opts must not be made anew while this list is in use.
    struct Command {
        const char *keyword;
        char *field;
    } commands[] = {
        {"PRESCHEDULECMD", opts->preschedulecmd},   {"PRENSCHEDULECMD", opts->preschedulecmd},
        {"POSTSCHEDULECMD", opts->postschedulecmd}, {"POSTNSCHEDULECMD", opts->postschedulecmd},
        {"PRESNAPSHOTCMD", opts->presnapshotcmd},   {"POSTSNAPSHOTCMD", opts->postsnapshotcmd},
    };
    for (const Command &c : commands) {
        for (uint16_t source : {OPT_SRC_SERVER, OPT_SRC_SRVFORCE}) {
            // A server command that is ignored returns 0 like one that is taken, so the field has
            // to be looked at to tell them apart.
            EXPECT_EQ(callRow(*opts, c.keyword, "/tmp/evil.sh", 1, source), 0) << c.keyword;
            EXPECT_STREQ(c.field, "") << c.keyword;
        }
        EXPECT_EQ(callRow(*opts, c.keyword, "/opt/local.sh", 1, OPT_SRC_FILE), 0) << c.keyword;
        EXPECT_STREQ(c.field, "/opt/local.sh") << c.keyword;
        // The next keyword may write the same field, as the PRE and PREN forms do, and its first
        // check expects it to be empty.
        c.field[0] = '\0';
    }
    // Ignoring a command from the server must not count as the server clearing it.
    EXPECT_EQ(opts->preSnapCleared + opts->postSnapCleared, 0);

    // The local options allow them.
    EXPECT_EQ(fileStatement("SRVPREPOSTSCHEDDISABLED", "no", OPT_MODE_SYSTEM_FILE), 0);
    EXPECT_EQ(fileStatement("SRVPREPOSTSNAPDISABLED", "no", OPT_MODE_SYSTEM_FILE), 0);
    for (const Command &c : commands) {
        EXPECT_EQ(callRow(*opts, c.keyword, "/srv/cmd.sh", 1, OPT_SRC_SERVER), 0) << c.keyword;
        EXPECT_STREQ(c.field, "/srv/cmd.sh") << c.keyword;
    }
}

TEST_F(CallbackTest, SnapshotCommandsClearedByTheServer) {
    std::string dir = cbtest::makeTempDir("cbsnap");
    {
        cbtest::TraceCapture trace(dir, "CONFIG");
        ASSERT_TRUE(trace.ok());
        // The server's commands are still disabled here: the statement returns 0, and the trace is
        // where the refusal shows.
        EXPECT_EQ(callRow(*opts, "PRESNAPSHOTCMD", "s.sh", 1, OPT_SRC_SERVER), 0);
        EXPECT_NE(trace.text().find("SrvPrePostSnapDisabled option set; Ignoring server "
                                    "specified pre/post command."),
                  std::string::npos);
    }
    cbtest::removeTree(dir);
    // A local empty command changes nothing, whether the server may send
    // commands or not.
    EXPECT_EQ(callRow(*opts, "PRESNAPSHOTCMD", "''", 1, OPT_SRC_FILE), 0);
    // The field is set directly, and the same local statement then runs a second time under the
    // other setting.
    opts->srvprepostsnapdisabled = 0;
    EXPECT_EQ(callRow(*opts, "PRESNAPSHOTCMD", "''", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->preSnapCleared, 0);
    EXPECT_EQ(callRow(*opts, "POSTSNAPSHOTCMD", "after.sh", 1, OPT_SRC_FILE), 0);
    // The server empties them.
    EXPECT_EQ(callRow(*opts, "PRESNAPSHOTCMD", "''", 1, OPT_SRC_SERVER), 0);
    // An empty command from the server sets the flag of its own side and leaves the text alone:
    // "after.sh" is still in its field at the end. The field by itself does not tell that the
    // server cleared the command.
    EXPECT_EQ(opts->preSnapCleared, 1);
    EXPECT_EQ(opts->postSnapCleared, 0);
    EXPECT_EQ(callRow(*opts, "POSTSNAPSHOTCMD", "\"\"", 1, OPT_SRC_SRVFORCE), 0);
    EXPECT_EQ(opts->postSnapCleared, 1);
    EXPECT_STREQ(opts->postsnapshotcmd, "after.sh");
}

TEST_F(CallbackTest, ScheduleExceptionsAreListedInOrder) {
    // Four of the eight statements add a name. Of each value the first token counts: from 'b c'
    // rest the list gets "b c", without the quotes. A missing and an empty value give 109, and the
    // limit of 1024 characters is tried on both sides.
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", "a", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", "'b c' rest", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", "d", 0, OPT_SRC_FILE), 0); // listed too
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", "", 1, OPT_SRC_FILE), 109);
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", nullptr, 1, OPT_SRC_FILE), 109);
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", "'open", 1, OPT_SRC_FILE), 402);
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", std::string(1025, 'x').c_str(), 1, OPT_SRC_FILE),
              400);
    EXPECT_EQ(callRow(*opts, "SCHEDCMDEXCEPTION", std::string(1024, 'y').c_str(), 1, OPT_SRC_FILE),
              0);
    auto listed = names(opts->schedCmdExceptionList);
    // ASSERT on the size guards the indexed reads that follow.
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(listed[0], "a");
    EXPECT_EQ(listed[1], "b c");
    EXPECT_EQ(listed[2], "d");
    EXPECT_EQ(listed[3], std::string(1024, 'y'));
}

TEST_F(CallbackTest, ClassNamesWaitForThePolicySet) {
    // Any pointer that is not null will do, as it is not followed here. A new class name must
    // reset it, since it would still lead to the class found for the old name.
    opts->snapshotpolicy.mcP = reinterpret_cast<S_mclass *>(&opts); // resolved earlier
    // Apply is 0 here, and the name is stored in upper case all the same.
    EXPECT_EQ(callRow(*opts, "SNAPSHOTPOLICY", "gold", 0, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->snapshotpolicy.mcName, "GOLD");
    EXPECT_EQ(opts->snapshotpolicy.mcP, nullptr);
    EXPECT_EQ(callRow(*opts, "ARCHMC", "silver", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->archmc.mcName, "SILVER");
    EXPECT_EQ(callRow(*opts, "ARCHMC", "bronze", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->archmc.mcName, "BRONZE");
}

TEST_F(CallbackTest, UsersAndGroupsStandBetweenBlanks) {
    // The names collect in one string with a blank before and after each, so a search for a name
    // between blanks finds whole names and not parts of longer ones. A tab separates like a blank,
    // d is only checked, and the empty value adds nothing.
    EXPECT_EQ(callRow(*opts, "USERS", "a", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "USERS", "b\tc", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "USERS", "d", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "USERS", "", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->users, " a b c ");
    // The pointer stays null until a first name is applied, so readers have to expect null as well
    // as text.
    EXPECT_EQ(opts->groups, nullptr);
    EXPECT_EQ(callRow(*opts, "GROUPS", "staff", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->groups, " staff ");
}

TEST_F(CallbackTest, WebPorts) {
    // 999 and 32768 are refused, while 0, 1000 and 0x7fff, which is 32767, pass. Both ports must
    // be given, and the pair is stored as a whole: in "1581 x" the first number is good, yet the
    // first port stays 0.
    const struct {
        const char *value;
        int rc;
        int32_t first, second; // afterwards
    } cases[] = {
        {"0 0", 0, 0, 0},      {"1581,1582", 0, 1581, 1582}, {"0x7fff 1000", 0, 32767, 1000},
        {"999 0", 400, 0, 0},  {"1581", 400, 0, 0},          {"32768 0", 400, 0, 0},
        {"1581 x", 400, 0, 0}, {"-1 0", 400, 0, 0},
    };
    for (const auto &c : cases) {
        // Reset for each row, because a refused statement leaves the fields alone and they would
        // still show the ports of the row before.
        opts->webports[0] = opts->webports[1] = 0;
        EXPECT_EQ(callRow(*opts, "WEBPORTS", c.value, 1, OPT_SRC_FILE), c.rc) << c.value;
        EXPECT_EQ(opts->webports[0], c.first) << c.value;
        EXPECT_EQ(opts->webports[1], c.second) << c.value;
    }
    EXPECT_EQ(callRow(*opts, "WEBPORTS", "2000 3000", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->webports[0], 0);
}

TEST_F(CallbackTest, TraceClassesTestFlagsAndTheTraceFile) {
    std::string dir = cbtest::makeTempDir("cbflags");
    cbtest::MessageCapture messages; // the symbolic-link messages
    ASSERT_EQ(new_TraceObject(ctCLBackup, 0, nullptr), 0);

    EXPECT_EQ(callRow(*opts, "TFLAGS", "fs", 0, OPT_SRC_FILE), 0);
    // TR_FS is the switch of the class itself: the check accepts the name and leaves it at 0, the
    // applied statement sets it to 1.
    EXPECT_EQ(TR_FS, 0);
    EXPECT_EQ(callRow(*opts, "TFLAGS", "fs", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(TR_FS, 1);
    // A TFLAGS statement is kept in the field of TRACEFLAGS, and its own field stays empty.
    EXPECT_STREQ(opts->traceflags, "fs");
    EXPECT_STREQ(opts->tflags, "");

    EXPECT_EQ(callRow(*opts, "TESTFLAGS", "skipsystemexclude", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(TEST_SKIPSYSTEMEXCLUDE.set, 1);
    EXPECT_EQ(callRow(*opts, "TESTFLAGS", "nosuchflag", 1, OPT_SRC_FILE), 400);

    // A symbolic link is refused (and removed); a plain name is kept as the
    // trace facility took it.
    std::string link = dir + "/link.out";
    // The target does not exist, so the refusal can only be about the link itself.
    ASSERT_EQ(symlink((dir + "/target").c_str(), link.c_str()), 0);
    EXPECT_EQ(callRow(*opts, "TRACEFILE", link.c_str(), 1, OPT_SRC_FILE), 959);
    EXPECT_STREQ(opts->tracefile, "");
    struct stat st;
    // lstat looks at the link itself; stat would follow it and fail on the missing target even if
    // the link were still there.
    EXPECT_NE(lstat(link.c_str(), &st), 0);
    std::string file = dir + "/t.out";
    EXPECT_EQ(callRow(*opts, "TRACEFILE", ("\"" + file + "\"").c_str(), 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(std::string(opts->tracefile), file);

    // The trace facility is shut down before the directory that holds its file is removed.
    delete_TraceObject();
    // The test flag is global and outlives opts, so it is put back by hand.
    TEST_SKIPSYSTEMEXCLUDE = TestFlag{0, 0, nullptr};
    cbtest::removeTree(dir);
}

TEST_F(CallbackTest, VirtualMachineListsMustFitTheirField) {
    // 6000 characters is the longest list that is taken. One more is refused with 400; the list is
    // not cut to fit.
    std::string fits(6000, 'v'), tooLong(6001, 'v');
    EXPECT_EQ(callRow(*opts, "VMLIST", tooLong.c_str(), 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(callRow(*opts, "VMLIST", fits.c_str(), 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(std::string(opts->vmlist), fits);
    // Blanks around the value are dropped before it is stored.
    EXPECT_EQ(callRow(*opts, "DOMAIN.VMFILE", "  f1  ", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->domain_vmfile, "f1");
}

TEST_F(CallbackTest, VelqNodesAreListedOnce) {
    // The second n1 returns 0 without a new entry, so the code does not tell that it was a
    // duplicate. Here a check adds nothing, in contrast to SCHEDCMDEXCEPTION, and an empty value
    // gives 400 where that option gives 109.
    EXPECT_EQ(callRow(*opts, "VELQNODE", "n1", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "VELQNODE", "'n 2'", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "VELQNODE", "n1", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "VELQNODE", "n3", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "VELQNODE", "", 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(callRow(*opts, "VELQNODE", "''", 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(callRow(*opts, "VELQNODE", "'open", 1, OPT_SRC_FILE), 402);
    EXPECT_EQ(callRow(*opts, "VELQNODE", std::string(1025, 'n').c_str(), 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(names(opts->velqNodeList), (std::vector<std::string>{"n1", "n 2"}));
}

TEST_F(CallbackTest, AdminPortAndRefreshFlag) {
    // The administrative port replaces tcpport, with 0 meaning that none was given: 1500 stays
    // after the first call and 1600 takes its place after the second. The call returns 0 both
    // times, so the result does not tell whether the port changed.
    opts->tcpport = 1500;
    opts->tcpadminport = 0;
    EXPECT_EQ(opts->optPostProcessAdminOptions(), 0);
    EXPECT_EQ(opts->tcpport, 1500);
    opts->tcpadminport = 1600;
    EXPECT_EQ(opts->optPostProcessAdminOptions(), 0);
    EXPECT_EQ(opts->tcpport, 1600);
    EXPECT_EQ(opts->optRefreshLocal(), 0);
    opts->refreshLocal = 1;
    EXPECT_EQ(opts->optRefreshLocal(), 1);
}

// The first tests of the list options, through the whole pipeline.
TEST_F(CallbackTest, ListOptionsCollectTheirNames) {
    opts->optSetValidMode(OPT_MODE_SYSTEM_FILE);
    // Blanks and commas separate alike, the quotes hold "/a b" together, and a leading minus sends
    // /tmp to the remove list without the minus.
    EXPECT_EQ(opts->optValidateOptionStr("DOMAIN /home '/a b',/data -/tmp", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(names(opts->domainList), (std::vector<std::string>{"/home", "/a b", "/data"}));
    EXPECT_EQ(names(opts->domainRemoveList), (std::vector<std::string>{"/tmp"}));
    EXPECT_EQ(opts->optValidateOptionStr("DOMAIN '/open", 1, OPT_SRC_FILE), 402);

    EXPECT_EQ(opts->optValidateOptionStr("USERS a", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->optValidateOptionStr("USERS b", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->users, " a b ");

    EXPECT_EQ(opts->optValidateOptionStr("DIRMC dirclass", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->dirmc.mcName, "DIRCLASS");
    // DIRMC holds one class, so the second statement replaces the first, where USERS above adds to
    // its list.
    EXPECT_EQ(opts->optValidateOptionStr("DIRMC other", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->dirmc.mcName, "OTHER");

    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 0 0", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 1581,1582", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->webports[0], 1581);
    EXPECT_EQ(opts->webports[1], 1582);
    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 999 0", 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionStr("WEBPORTS 1581", 1, OPT_SRC_FILE), 400);
    // Both refused statements left the earlier pair in place.
    EXPECT_EQ(opts->webports[0], 1581);

    // The full word gives the same 1 as the shorter DISKCACHEM in the table.
    EXPECT_EQ(opts->optValidateOptionStr("MEMORYEFFICIENTBACKUP diskcachemethod", 1, 1), 0);
    EXPECT_EQ(opts->diskCacheFlag, 1);
    EXPECT_EQ(opts->optValidateOptionStr("MEMORYEFFICIENTBACKUP no", 1, 1), 0);
    EXPECT_EQ(opts->diskCacheFlag, 0);

    EXPECT_EQ(opts->optValidateOptionStr("ERRORLOGNAME /var/log/h/e.log", 1, 1), 0);
    EXPECT_STREQ(opts->errorlogname, "/var/log/h/e.log");
    EXPECT_STREQ(opts->errorLogDir, "/var/log/h");

    EXPECT_EQ(opts->optValidateOptionStr("ERRORLOGRETENTION 30 S", 1, 1), 0);
    EXPECT_EQ(opts->errorLogRetMode, 'S');
    EXPECT_EQ(opts->schedLogRetMode, 'D');
}

} // namespace
