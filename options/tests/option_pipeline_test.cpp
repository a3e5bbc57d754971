// The check-and-store pipeline of one statement: where a keyword may stand,
// which values an earlier source fixed, the source table, the follow-up
// actions, the error record, and that secrets never reach the trace.
#include "options/tests/build_catalogue.h"
#include "options/tests/option_test_support.h"

#include "foundation/global_rc.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "restore/incl_excl.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Rows that do not exist on this build, or not for this client kind, are
// accepted and change nothing.
TEST_F(OptionFixture, RowsOfOtherPlatformsAndClientKindsChangeNothing) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    char clusternode[] = "CLUSTERNODE", stub[] = "RESTORECHECKSTUBACCESS",
         access[] = "PASSWORDACCESS", sched[] = "SCHEDLOGNAME";
    EXPECT_EQ(opts->optValidateOptionCL("yes", clusternode, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->clusternode, 0);
    // The value is not even checked for such a row: "garbage" gives 0 and the field keeps the 1 it
    // had.
    EXPECT_EQ(opts->optValidateOptionCL("garbage", stub, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->restorecheckstubaccess, 1);
    // PASSWORDACCESS and SCHEDLOGNAME do not apply to the space-management client.
    EXPECT_EQ(opts->optValidateOptionCL("prompt", access, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->passwordaccess, 1);
    EXPECT_EQ(opts->optValidateOptionCL("/x", sched, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->schedlogname, "");
    // Filled with a value that is not expected, so a call that reports success without writing the
    // result would be noticed.
    uint16_t bits = 99;
    ASSERT_EQ(opts->optGetSourceEntry(303, &bits), 1);
    EXPECT_EQ(bits, 1); // the statement counts as taken

    ASSERT_TRUE(make(ctCLBackup));
    char errorprog[] = "ERRORPROG";
    EXPECT_EQ(opts->optValidateOptionCL("/bin/true", errorprog, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->errorprog, "");
}

TEST_F(OptionFixture, KeywordsThatAreNoOptions) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    // CO is the beginning of both COMMMETHOD and COMPRESSION and is refused like an unknown word,
    // as are an empty keyword and a null one.
    char all[] = "ALL", unknown[] = "NOSUCHOPTION", empty[] = "", co[] = "CO";
    EXPECT_EQ(opts->optValidateOptionCL("x", all, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionCL("x", unknown, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionCL("x", empty, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionCL("x", co, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionCL("x", nullptr, 0, 1, OPT_SRC_FILE), 400);
    // Keywords are found whatever their case.
    char lower[] = "checkthresholds";
    EXPECT_EQ(opts->optValidateOptionCL("9", lower, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->checkthresholds, 9);
    // The short form takes only the value, the keyword and the store flag, and overwrites the 9
    // stored before.
    EXPECT_EQ(opts->ValidateOption("11", lower, 1), 0);
    EXPECT_EQ(opts->checkthresholds, 11);
}

// One statement, the single mode it is tried in, and whether it should leave a trace in the
// object.
struct PlaceCase {
    const char *keyword;
    const char *value;
    uint32_t mode;
    bool taken;
};

// Whether a statement is taken in the system file (2), the user file (4) or
// the single options file (1).  One that is not is reported and ignored: the
// result is still 0.
TEST_F(OptionFixture, KeywordsStandOnlyWhereTheirSourceMaskAllows) {
    // The values have to differ from the defaults, because a taken statement is recognised by a
    // changed value. SERVERNAME runs against the pattern of MINMIGFILESIZE: it is refused in the
    // single options file but taken in the user file.
    const PlaceCase cases[] = {
        {"CANDIDATESINTERVAL", "7", OPT_MODE_SYSTEM_FILE, true},
        {"CANDIDATESINTERVAL", "7", OPT_MODE_USER_FILE, false},
        {"ENABLESPMRETENTIONPROTECTION", "no", OPT_MODE_USER_FILE, false},
        {"HSMEVENTDESTROY", "yes", OPT_MODE_USER_FILE, true},
        {"HSMEVENTDESTROY", "yes", OPT_MODE_SYSTEM_FILE, false},
        {"MINMIGFILESIZE", "9", OPT_MODE_USER_FILE, false},
        {"MINMIGFILESIZE", "9", OPT_MODE_SINGLE_FILE, true},
        {"COMMMETHOD", "SHAREDMEM", OPT_MODE_USER_FILE, false},
        {"COMMMETHOD", "SHAREDMEM", OPT_MODE_SYSTEM_FILE, true},
        {"SERVERNAME", "s1", OPT_MODE_SINGLE_FILE, false},
        {"SERVERNAME", "s1", OPT_MODE_USER_FILE, true},
        {"CHECKTHRESHOLDS", "8", OPT_MODE_USER_FILE, true},
    };
    for (const PlaceCase &c : cases) {
        // Each row gets a new object; otherwise a source bit or value left by an earlier row could
        // make a refused statement look taken.
        ASSERT_TRUE(make(ctCLSpaceMGT));
        int id = opts->optGetOptionId(c.keyword);
        std::string before = valueText(*opts, static_cast<uint16_t>(id));
        EXPECT_EQ(fileStatement(c.keyword, c.value, c.mode), 0) << c.keyword << " " << c.mode;
        uint16_t bits = 0;
        opts->optGetSourceEntry(static_cast<uint16_t>(id), &bits);
        // Acceptance is checked twice, by the source bits and by the value itself, so that neither
        // can change without the other. The return code cannot tell, being 0 in both cases.
        EXPECT_EQ(bits != 0, c.taken) << c.keyword << " " << c.mode;
        EXPECT_EQ(valueText(*opts, static_cast<uint16_t>(id)) != before, c.taken)
            << c.keyword << " " << c.mode;
    }

    // The pipeline itself names the refusal.
    ASSERT_TRUE(make(ctCLSpaceMGT));
    char keyword[] = "CANDIDATESINTERVAL";
    // Called directly, the check returns 429 for a keyword in the wrong place. Only the handling
    // of file statements turns this into 0 after reporting it.
    EXPECT_EQ(opts->optValidateOption2("7", keyword, 1, 1, OPT_SRC_FILE, 487), 429);
}

TEST_F(OptionFixture, IncludeStatementsBelongInTheSystemFile) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    EXPECT_EQ(fileStatement("EXCLUDE", "/tmp/*", OPT_MODE_USER_FILE), 0);
    // The object that holds the list is there even though the statement was refused; only its list
    // is still empty.
    ASSERT_NE(opts->inclExcl, nullptr);
    EXPECT_EQ(opts->inclExcl->fileInExList, nullptr);
    EXPECT_EQ(fileStatement("EXCLUDE", "/tmp/*", OPT_MODE_SYSTEM_FILE, 12), 0);
    ASSERT_NE(opts->inclExcl->fileInExList, nullptr);
    EXPECT_EQ(opts->inclExcl->fileInExList->lineNumber, 12);
    // The server and generated statements (mode 255) take them too.
    char include[] = "INCLUDE";
    // The system file statement above was taken, yet the same kind of statement is refused here,
    // so the mode used for a file statement does not stay in force.
    EXPECT_EQ(opts->optValidateOption2("/a", include, 0, 1, OPT_SRC_FILE, 223), 429);
    opts->optSetValidMode(OPT_MODE_ANY);
    EXPECT_EQ(opts->optValidateOption2("/a", include, 0, 1, OPT_SRC_SERVER, 223), 0);
    EXPECT_STREQ(opts->inclExcl->fileInExList->patternText, "/a");
}

TEST_F(OptionFixture, EmptyValuesOnlyForFlags) {
    ASSERT_TRUE(make(ctCLBackup));
    char check[] = "CHECKTHRESHOLDS", quiet[] = "QUIET";
    // An empty string, blanks alone and a null pointer count as the same missing value, which an
    // option with a number refuses.
    EXPECT_EQ(opts->optValidateOptionCL("", check, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionCL("   ", check, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->optValidateOptionCL(nullptr, check, 0, 1, OPT_SRC_FILE), 400);
    // A flag needs no value, so null is accepted, and QUIET acts by setting verbose to 0.
    EXPECT_EQ(opts->optValidateOptionCL(nullptr, quiet, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->verbose, 0);
    // Blanks around a value do not count.
    EXPECT_EQ(opts->optValidateOptionCL("  42  ", check, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->checkthresholds, 42);
}

TEST_F(OptionFixture, ValuesFixedByAnEarlierSourceAreKept) {
    ASSERT_TRUE(make(ctCLBackup));
    char nodename[] = "NODENAME", servername[] = "SERVERNAME", optfile[] = "OPTFILE";
    // Stands for a node name that an earlier step has already fixed. The later statement still
    // returns 0, so the result does not tell a caller that the value was dropped; only the empty
    // field does.
    opts->preparsedNodename = 1;
    EXPECT_EQ(opts->optValidateOptionCL("other", nodename, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->nodename, "");
    opts->preparsedServerName = 1;
    EXPECT_EQ(opts->optValidateOptionCL("other", servername, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->servername, "");
    // For OPTFILE no flag is needed from the test: the first stored name stays and the second is
    // ignored with 0.
    EXPECT_EQ(opts->optValidateOptionCL("/etc/a.opt", optfile, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->optValidateOptionCL("/etc/b.opt", optfile, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->optfile, "/etc/a.opt");

    // The API client takes its node name even when one was preparsed.
    ASSERT_TRUE(make(ctCLAPI));
    opts->preparsedNodename = 1;
    EXPECT_EQ(opts->optValidateOptionCL("apinode", nodename, 0, 1, OPT_SRC_FILE), 0);
    // Node names are stored in upper case, so "apinode" is read back as "APINODE".
    EXPECT_STREQ(opts->nodename, "APINODE");
}

TEST_F(OptionFixture, SourceTableCollectsWhereValuesCameFrom) {
    ASSERT_TRUE(make(ctCLBackup));
    char compression[] = "COMPRESSION", check[] = "CHECKTHRESHOLDS";
    uint16_t bits = 0;
    // The two statements use different sources for one option. Their bits are added to the entry
    // rather than replacing each other, even though the value itself is overwritten.
    EXPECT_EQ(opts->optValidateOptionCL("yes", compression, 0, 1, OPT_SRC_INITIAL), 0);
    opts->optGetSourceEntry(149, &bits);
    EXPECT_EQ(bits, OPT_SRC_FILE); // 128 counts as File
    EXPECT_EQ(opts->optValidateOptionCL("no", compression, 0, 1, OPT_SRC_SRVFORCE), 0);
    opts->optGetSourceEntry(149, &bits);
    EXPECT_EQ(bits, OPT_SRC_FILE | OPT_SRC_SRVFORCE);
    // Labels are padded to seven characters, the length of "Default", to keep the display's
    // columns aligned.
    EXPECT_STREQ(optSourceLabel(bits), "Multi  ");
    int32_t forced = 0;
    EXPECT_EQ(opts->optIsOptServerForced(149, &forced), 0);
    // The answer comes through the second argument and is 1 even though another source set the
    // option too; the return code only says whether the id is known.
    EXPECT_EQ(forced, 1);
    EXPECT_EQ(opts->optIsOptServerForced(999, &forced), 400);

    // Neither a check nor a refused value is recorded.
    EXPECT_EQ(opts->optValidateOptionCL("7", check, 0, 0, OPT_SRC_SERVER), 0);
    EXPECT_EQ(opts->optValidateOptionCL("0", check, 0, 1, OPT_SRC_SERVER), 400);
    opts->optGetSourceEntry(142, &bits);
    EXPECT_EQ(bits, 0);
    EXPECT_STREQ(optSourceLabel(bits), "Default");
    // Here 0 means that there is no entry for the id, while a found entry gives 1. This is the
    // opposite of the calls that return 0 for success.
    EXPECT_EQ(opts->optGetSourceEntry(999, &bits), 0);
}

TEST_F(OptionFixture, ApplicationCompressionWinsOverTheFileForTheBackupClient) {
    char compression[] = "COMPRESSION";
    ASSERT_TRUE(make(ctCLBackup));
    EXPECT_EQ(opts->optValidateOptionCL("yes", compression, 0, 1, OPT_SRC_APPL), 0);
    // The file's "no" is accepted with 0 but not stored, because the application's value came
    // first. A server value is not held back in this way and brings compression to 0.
    EXPECT_EQ(opts->optValidateOptionCL("no", compression, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->compression, 1);
    EXPECT_EQ(opts->optValidateOptionCL("no", compression, 0, 1, OPT_SRC_SERVER), 0);
    EXPECT_EQ(opts->compression, 0);

    // For this client kind there is no such precedence: the same two statements in the same order
    // leave the file's "no" in force.
    ASSERT_TRUE(make(ctCLSpaceMGT));
    EXPECT_EQ(opts->optValidateOptionCL("yes", compression, 0, 1, OPT_SRC_APPL), 0);
    EXPECT_EQ(opts->optValidateOptionCL("no", compression, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->compression, 0);
}

TEST_F(OptionFixture, AVirtualNodeKeepsPasswordsPrompted) {
    ASSERT_TRUE(make(ctCLBackup));
    char vnode[] = "VIRTUALNODENAME", access[] = "PASSWORDACCESS", key[] = "ENCRYPTKEY";
    // "gen" is taken as a short form of "generate", which sets passwordaccess to 1. This must be
    // in place first, so that the change made by the virtual node can be seen.
    ASSERT_EQ(opts->optValidateOptionCL("gen", access, 0, 1, OPT_SRC_FILE), 0);
    ASSERT_EQ(opts->passwordaccess, 1);
    // One statement has two effects: the name goes into nodename in upper case, and passwordaccess
    // falls back to 0.
    ASSERT_EQ(opts->optValidateOptionCL("other", vnode, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->nodename, "OTHER");
    EXPECT_EQ(opts->passwordaccess, 0);
    // While the virtual node is in force, the request is answered with 0 but ignored. ENCRYPTKEY
    // behaves alike for "save", whereas "generate" is still stored as 2.
    EXPECT_EQ(opts->optValidateOptionCL("generate", access, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->passwordaccess, 0);
    EXPECT_EQ(opts->optValidateOptionCL("save", key, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->encryptkey, 0);
    EXPECT_EQ(opts->optValidateOptionCL("generate", key, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->encryptkey, 2);
    // The defaults end the virtual node.
    opts->optSetOptionDefaults(0);
    EXPECT_EQ(opts->optValidateOptionCL("gen", access, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->passwordaccess, 1);
}

TEST_F(OptionFixture, FollowUpsOfStoredValues) {
    ASSERT_TRUE(make(ctCLBackup));
    char txn[] = "TXNBYTELIMIT", gap[] = "IMAGEGAPSIZE", audit[] = "AUDITLOGNAME",
         sched[] = "SCHEDLOGNAME";
    // The suffix decides the unit in either case: G gives 3, M gives 2, and K gives 1, as does a
    // plain number such as "1000".
    const struct {
        const char *value;
        int unit;
    } units[] = {{"2G", 3}, {"500m", 2}, {"1000", 1}, {"400K", 1}};
    for (auto &u : units) {
        EXPECT_EQ(opts->optValidateOptionCL(u.value, txn, 0, 1, OPT_SRC_FILE), 0);
        EXPECT_EQ(opts->txnByteLimitUnit, u.unit) << u.value;
    }
    // A refused value leaves the unit alone.
    EXPECT_EQ(opts->optValidateOptionCL("1", txn, 0, 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(opts->txnByteLimitUnit, 1);

    EXPECT_EQ(opts->imageGapSizeSet, 0);
    EXPECT_EQ(opts->optValidateOptionCL("8M", gap, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->imageGapSizeSet, 1);
    EXPECT_EQ(opts->imageGapSizeUnit, 2);
    // The size is kept in bytes, 8 * 1024 * 1024 = 8388608 for "8M", while the unit the user wrote
    // is remembered separately as 2.
    EXPECT_EQ(opts->imagegapsize, 8ull * 1024 * 1024);

    EXPECT_EQ(opts->optValidateOptionCL("/var/a.log", audit, 0, 1, OPT_SRC_FILE), 0);
    // Storing one log name marks only that name as fixed; the flag of the schedule log stays 0
    // until its own value is stored.
    EXPECT_EQ(opts->preparsedAudLogName, 1);
    EXPECT_EQ(opts->preparsedSchLogName, 0);
    EXPECT_EQ(opts->optValidateOptionCL("/var/s.log", sched, 0, 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->preparsedSchLogName, 0); // only a stored value counts
}

TEST_F(OptionFixture, CommandLineAndServerFormsRestoreTheirSettings) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    char interval[] = "CANDIDATESINTERVAL";
    // In a user file this keyword would be refused, as the table of places above shows. The
    // command line form takes it anyway, and the mode set here must be back in force afterwards.
    opts->optSetValidMode(OPT_MODE_USER_FILE);
    EXPECT_EQ(opts->optValidateOptionCL("9", interval, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->candidatesinterval, 9);
    uint32_t mode = 0;
    EXPECT_EQ(opts->optGetValidMode(&mode), 0);
    EXPECT_EQ(mode, OPT_MODE_USER_FILE);

    // TCPCLIENTADDRESS is not for this client kind, except when the server
    // or the client itself hands it over.
    EXPECT_EQ(opts->optValidateOptionStr("TCPCLIENTADDRESS host1", 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->tcpclientaddress, "");
    // The "any" form passes over the client kind for this one call. The name is stored in upper
    // case, so "host1" becomes "HOST1".
    EXPECT_EQ(opts->optValidateAnyOptionStr("TCPCLIENTADDRESS host1", 1, OPT_SRC_SERVER), 0);
    EXPECT_STREQ(opts->tcpclientaddress, "HOST1");
    // The wide-character form takes the same path. The quotes keep the blank inside the value and
    // are not stored themselves.
    EXPECT_EQ(opts->optValidateAnyOptionStr(L"TCPCLIENTADDRESS 'wide host'", 1, OPT_SRC_SERVER), 0);
    EXPECT_STREQ(opts->tcpclientaddress, "WIDE HOST");
    // If the mask were not put back, later statements would be accepted for client kinds they do
    // not belong to.
    EXPECT_EQ(opts->clientMask, OPT_CLIENT_CLSPACEMGT);
    opts->optGetValidMode(&mode);
    EXPECT_EQ(mode, OPT_MODE_USER_FILE);
}

TEST_F(OptionFixture, ValidModesAndClientTypes) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    // 0x40 is refused alone but accepted together with 0x01 as 0x41. An empty mode and a bit above
    // the lowest eight, 0x100, are refused with 109.
    const struct {
        uint32_t mode;
        int rc;
    } modes[] = {{0xFF, 0}, {0x01, 0},   {0x02, 0}, {0x04, 0},   {0x20, 0},
                 {0x41, 0}, {0x40, 109}, {0, 109},  {0x100, 109}};
    for (auto &m : modes)
        EXPECT_EQ(opts->optSetValidMode(m.mode), m.rc) << m.mode;

    EXPECT_EQ(opts->optSetClientType(ctDIJavaGUI), 0);
    EXPECT_EQ(opts->clientMask, OPT_CLIENT_DIJAVAGUI);
    // The refusal is not without effect: the type is stored all the same and the mask becomes 0,
    // so after a 109 the earlier client kind is no longer in force.
    EXPECT_EQ(opts->optSetClientType(ctJBBDaemon), 109);
    EXPECT_EQ(opts->clientMask, 0u);
    cliType_t type;
    opts->optGetClientType(&type);
    EXPECT_EQ(type, ctJBBDaemon);

    // An object for a client kind without a mask is not constructed.
    EXPECT_FALSE(make(ctUtlAppl));
}

TEST_F(OptionFixture, ErrorRecordsAndTheirCopies) {
    optError *err = new_optError();
    ASSERT_NE(err, nullptr);
    // The record carries its own functions, and callers work through these pointers, as
    // err->reset(err) and err->destroy(err) do below.
    EXPECT_EQ(err->create, new_optError);
    EXPECT_EQ(err->destroy, delete_optError);
    EXPECT_EQ(err->reset, optErrorReset);
    EXPECT_EQ(err->log, optErrorLog);
    EXPECT_EQ(err->lineNumber, 0u);
    EXPECT_STREQ(err->keyword, "");

    ASSERT_TRUE(make(ctCLSpaceMGT));
    strcpy(err->keyword, "FIRST");
    err->lineNumber = 3;
    err->rc = 400;
    EXPECT_EQ(opts->addError(err), 0);
    strcpy(err->keyword, "SECOND");
    EXPECT_EQ(opts->addError(err), 0);
    err->reset(err);
    EXPECT_STREQ(err->keyword, "");
    EXPECT_EQ(err->rc, 0);
    // A reset clears the data but must leave the function pointers in place; otherwise the destroy
    // call on the next line would have nothing to call.
    EXPECT_EQ(err->reset, optErrorReset);
    err->destroy(err);

    // The list is read after the record has been reset and destroyed, which shows that the entries
    // do not depend on it. New errors go to the end, so they stay in the order in which they were
    // added.
    ASSERT_NE(opts->errorList, nullptr);
    EXPECT_STREQ(opts->errorList->err.keyword, "FIRST");
    EXPECT_EQ(opts->errorList->err.lineNumber, 3u);
    EXPECT_EQ(opts->errorList->err.rc, 400);
    ASSERT_NE(opts->errorList->next, nullptr);
    EXPECT_STREQ(opts->errorList->next->err.keyword, "SECOND");
    EXPECT_EQ(opts->errorList->next->next, nullptr);
}

// Each comma is replaced by exactly one blank, so the length never changes and the text can be
// edited in place. A quote of the other kind inside quotes is an ordinary character, and an open
// quote protects everything up to the end.
TEST(OptionLists, CommasOutsideQuotesBecomeBlanks) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"a,b,c", "a b c"},
        {"'a,b',c", "'a,b' c"},
        {"\"x,'y\",z", "\"x,'y\" z"},
        {"'open,quote", "'open,quote"},
        {"", ""},
        {",,", "  "},
    };
    for (auto &c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        replaceNonQuotedCommas(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
    // A null pointer must be accepted without any effect.
    replaceNonQuotedCommas(nullptr);
}

// A message object that shows messages from the build's catalogue and keeps
// what it shows.
std::vector<std::string> shown;
// The number only makes a separate function for each output slot; all of them add to the same
// list, so a test need not know which slot a message went through.
template <int N> int keep(const char *text) {
    shown.push_back(text);
    return 0;
}
nlsOutFunc keepAll[NLS_OUT_FUNCS] = {keep<0>, keep<1>, keep<2>, keep<3>, keep<4>,
                                     keep<5>, keep<6>, keep<7>, keep<8>};

class OptionMessages : public OptionFixture {
protected:
    void SetUp() override {
        shown.clear();
        setenv("LANG", "C", 1);
        // Together with the fixed LANG this keeps the environment of the person running the tests
        // from influencing which catalogue is opened.
        unsetenv("NLSPATH");
        // The helper's own ASSERT would only end the helper. This wrapper ends SetUp as well when
        // the catalogue could not be opened.
        ASSERT_NO_FATAL_FAILURE(openBuildCatalogue(keepAll));
    }
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
        // This object is shared by the whole process, so codes recorded while messages were shown
        // would otherwise still be there in later tests.
        GlobalRC::Instance()->clearAllRC();
    }
};

TEST_F(OptionMessages, AKeywordOutsideItsSourceIsReportedAndIgnored) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    // Set by hand because the statement is passed in directly with only a line number, while the
    // message is expected to name the file.
    strcpy(opts->userOptFile, "/opt/x/vud.opt");
    EXPECT_EQ(fileStatement("COMMMETHOD", "SHAREDMEM", OPT_MODE_USER_FILE, 17), 0);
    EXPECT_EQ(opts->commmethod, 1);
    // Exactly one message is expected. The accepted statement further down must not add to it,
    // which is why the size is checked again at the end.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("QRM1691W"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("COMMMETHOD"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("/opt/x/vud.opt"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("17"), std::string::npos) << shown[0];
    // Processing goes on with the next statement.
    EXPECT_EQ(fileStatement("CHECKTHRESHOLDS", "6", OPT_MODE_USER_FILE, 18), 0);
    EXPECT_EQ(opts->checkthresholds, 6);
    EXPECT_EQ(shown.size(), 1u);
}

TEST_F(OptionMessages, AnIdWithoutARowIsAnInternalError) {
    ASSERT_TRUE(make(ctCLSpaceMGT));
    char keyword[] = "NOSUCH";
    // An unknown keyword gives the same 400 as in the other forms, but here the mismatch is also
    // shown to the user, with the name of the source file that found it.
    EXPECT_EQ(opts->ValidateOption("1", keyword, 1), 400);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("Mismatch between options arrays"), std::string::npos) << shown[0];
    EXPECT_NE(shown[0].find("option_object.cpp"), std::string::npos) << shown[0];
}

// Secret values never reach the trace; other values do.
TEST_F(OptionFixture, SecretsAreNotTraced) {
    // Must be a writable array, since mkdtemp replaces the six X characters in place with the name
    // it chose.
    char tmpl[] = "/tmp/opt_trace_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl, file = dir + "/trace.out";
    ASSERT_EQ(new_TraceObject(ctCLSpaceMGT, 0, nullptr), 0);
    ASSERT_EQ(trBegin(file.c_str(), 0), 0);
    // Tracing has to be running before the object is made and the statements are checked;
    // otherwise the file would lack the lines that the test looks for.
    trEnable("CONFIG", 1);

    ASSERT_TRUE(make(ctCLSpaceMGT));
    char password[] = "PASSWORD", vmcpw[] = "VMCPW", check[] = "CHECKTHRESHOLDS";
    EXPECT_EQ(opts->optValidateOptionCL("Sesame77", password, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(opts->optValidateOptionCL("Hidden88", vmcpw, 0, 1, OPT_SRC_FILE), 0);
    // This ordinary value is the control: finding 4321 in the file proves that values were traced
    // at all, without which the missing passwords would prove nothing.
    EXPECT_EQ(opts->optValidateOptionCL("4321", check, 0, 1, OPT_SRC_FILE), 0);
    EXPECT_STREQ(opts->password, "SESAME77");

    // The trace is ended and its object deleted before the file is opened, so that the test reads
    // what was written in full.
    trReset(1);
    delete_TraceObject();
    // The flag is global and is put back by hand, so that later tests do not start with it set.
    TR_CONFIG = 0;
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    EXPECT_NE(text.find("4321"), std::string::npos) << text;
    EXPECT_NE(text.find("****"), std::string::npos) << text;
    EXPECT_EQ(text.find("Sesame77"), std::string::npos) << text;
    // The password is stored in upper case, so it could leak in the form typed or in the form
    // stored; both are searched for.
    EXPECT_EQ(text.find("SESAME77"), std::string::npos) << text;
    EXPECT_EQ(text.find("Hidden88"), std::string::npos) << text;
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
}

} // namespace
