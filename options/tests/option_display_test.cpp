// The option display: each value with its source in the trace, the compact
// and detailed forms, the values as shown, and the DOMAIN settings.
#include "options/tests/option_sources_fixture.h"

#include "options/option_display.h"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Builds the compact form of a line, with the keyword right-aligned in 21 columns: "dirmc" gets 16
// leading blanks. The closing newline makes a search match the whole value, not just its
// beginning.
std::string line(const char *keyword, const char *value) {
    char buf[512];
    snprintf(buf, sizeof buf, "%21s %s\n", keyword, value);
    return buf;
}

// The source text is inserted as given, so callers pass it padded to 12 characters, as in
// "0x01=File   " beside "0x00=Default".
std::string detailedLine(char server, const char *source, const char *keyword, const char *value) {
    char buf[512];
    snprintf(buf, sizeof buf, "SrvCanOvrRde(%c) Src(%s) %21s %s\n", server, source, keyword, value);
    return buf;
}

// The result is used directly as an index into sourceTable and no failure is checked for, so pass
// only keywords that the option table knows.
uint16_t idOf(const char *keyword) {
    return static_cast<uint16_t>(optGetOptionId(keyword));
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

class DisplayTest : public SourcesTest {};

TEST_F(DisplayTest, TheDetailedFormShowsWhereEachValueCameFrom) {
    fresh(ctCLBackup);
    ASSERT_EQ(fileStatementOf("MAXCMDRETRIES", "5"), 0);
    ASSERT_EQ(fileStatementOf("COMPRESSION", "yes"), 0);
    // The server forced COMPRESSION afterwards.
    opts_->sourceTable[idOf("COMPRESSION")] |= OPT_SRC_SRVFORCE;
    startTrace();
    // The state of tracing on entry selects the form, and the display must leave tracing on when
    // it found it on.
    optDisplay(opts_); // tracing was on: the detailed form
    EXPECT_EQ(trGetTraceState(), 1);
    std::string text = traceText();

    EXPECT_NE(text.find(detailedLine('Y', "0x01=File   ", "maxcmdretries", "5")), std::string::npos)
        << text;
    // COMPRESSION carries two source bits, the file's 0x01 and the one for the server's force,
    // which together read 0x05 and are shown as Multi.
    EXPECT_NE(text.find(detailedLine('Y', "0x05=Multi  ", "compression", "Yes")),
              std::string::npos);
    // An empty value still leaves the blank that follows the keyword. The N marks an option the
    // server may not override.
    EXPECT_NE(text.find(detailedLine('N', "0x00=Default", "nodename", "")), std::string::npos);
    EXPECT_NE(text.find(detailedLine('Y', "0x00=Default", "subdir", "No")), std::string::npos);
    // The trace state and test flags close the detailed form.
    EXPECT_NE(text.find("Current trace classes enabled"), std::string::npos);
}

TEST_F(DisplayTest, TheCompactFormHasOneLinePerOptionAndStopsTracingAgain) {
    fresh(ctCLBackup);
    opts_->commmethod = 99; // no row of the method table
    startTrace();
    // Stopping leaves the chosen trace classes in place. optDisplay then turns tracing on for its
    // own output and off again, hence the state 0 below.
    trStopTracing();
    optDisplay(opts_);
    EXPECT_EQ(trGetTraceState(), 0);
    std::string text = traceText();
    // The unknown method 99 shows as INVALID instead of a number, and because it is not TCP/IP the
    // tcpport line is left out.
    EXPECT_NE(text.find(line("commmethod", "INVALID")), std::string::npos) << text;
    EXPECT_EQ(text.find("SrvCanOvrRde"), std::string::npos);
    EXPECT_EQ(text.find("tcpport"), std::string::npos); // only for TCP/IP
    EXPECT_NE(text.find(line("dirmc", "DEFAULT")), std::string::npos);
    EXPECT_NE(text.find(line("groups", "None")), std::string::npos);
    EXPECT_NE(text.find(line("verbose", "Verbose")), std::string::npos);
    EXPECT_NE(text.find(line("maxTxnByteLimitUnit", "KB")), std::string::npos);
    EXPECT_NE(text.find(line("fileSpaceList", "not specified")), std::string::npos);
    EXPECT_NE(text.find(line("domainKeywords", "not specified")), std::string::npos);
    EXPECT_NE(text.find("   NONE\n"), std::string::npos);
    // With no service selected there is a single line reading "none"; selected services get a line
    // each.
    EXPECT_EQ(count(text, line("managedservices", "none")), 1);
}

// This client type gets compact lines even while tracing is on, followed by exactly one detailed
// line, for disablenqr, and the trace state.
TEST_F(DisplayTest, TheSpaceManagementClientEndsInTheDetailedForm) {
    fresh(ctCLSpaceMGT);
    startTrace();
    optDisplay(opts_); // compact although tracing was on
    std::string text = traceText();
    EXPECT_NE(text.find(line("checkthresholds", "5")), std::string::npos) << text;
    EXPECT_EQ(count(text, "SrvCanOvrRde"), 1);
    EXPECT_NE(text.find(detailedLine('Y', "0x00=Default", "disablenqr", "No")), std::string::npos);
    EXPECT_NE(text.find("Current trace classes enabled"), std::string::npos);
}

TEST_F(DisplayTest, WithoutConfigurationTracingNothingIsShown) {
    fresh(ctCLBackup);
    // Takes the CONFIG class out while FS stays selected, so the display has to look at the class
    // and not just at whether any tracing was set up.
    startTrace("-CONFIG FS");
    trStopTracing();
    optDisplay(opts_);
    optPrintToScreen(opts_, idOf("NODENAME"), "x", 0);
    optDomainTrace(opts_);
    // The compact form normally starts tracing for itself; without the CONFIG class it must not do
    // even that.
    EXPECT_EQ(trGetTraceState(), 0); // not started either
    std::string text = traceText();
    EXPECT_EQ(text.find("nodename"), std::string::npos) << text;
    EXPECT_EQ(text.find("domain"), std::string::npos) << text;
}

TEST_F(DisplayTest, SecretsAndListsAreShownSafely) {
    fresh(ctCLBackup);
    ASSERT_EQ(fileStatementOf("PASSWORD", "Sesame77"), 0);
    ASSERT_EQ(fileStatementOf("SCHEDCMDEXCEPTION", "/bin/a"), 0);
    ASSERT_EQ(fileStatementOf("VIRTUALMOUNTPOINT", "/vmp1"), 0);
    opts_->managedservices = 3; // schedule and web client
    startTrace();
    char value[64];
    // The password is printed by three routes: as the text optDisplayValue returns, as clear text
    // handed straight to optPrintToScreen, and through the full display. None may let it through.
    optPrintToScreen(opts_, idOf("PASSWORD"),
                     optDisplayValue(opts_, idOf("PASSWORD"), value, sizeof value), 1);
    optPrintToScreen(opts_, idOf("PASSWORD"), L"Sesame77", 0);
    optDisplay(opts_);
    std::string text = traceText();
    EXPECT_EQ(text.find("Sesame77"), std::string::npos) << text;
    // Option processing stores the password in upper case, so both spellings have to be looked
    // for.
    EXPECT_EQ(text.find("SESAME77"), std::string::npos);
    EXPECT_NE(text.find(line("password", "****")), std::string::npos);
    EXPECT_NE(text.find("password ****"), std::string::npos);
    EXPECT_NE(text.find(line("schedCmdException", "'/bin/a'")), std::string::npos);
    // The virtual mount point turns up under fileSpaceList, which reads "not specified" when there
    // is none.
    EXPECT_NE(text.find(line("fileSpaceList", "/vmp1")), std::string::npos);
    // The value 3 sets two service bits, and each one produces its own line under the same
    // keyword.
    EXPECT_EQ(count(text, "managedservices schedule\n"), 1);
    EXPECT_EQ(count(text, "managedservices web client\n"), 1);
}

TEST_F(DisplayTest, ValuesAreShownByTheirKind) {
    fresh(ctCLBackup);
    ASSERT_EQ(fileStatementOf("PASSWORDACCESS", "generate"), 0);
    ASSERT_EQ(fileStatementOf("TCPSERVERADDRESS", "srv.example"), 0);
    ASSERT_EQ(fileStatementOf("DIRMC", "mc9"), 0);
    // Expected values are patterns because the thousands separator depends on the locale:
    // "32.?768" accepts both 32768 and 32,768. Literal dots and asterisks therefore need escaping.
    struct {
        const char *keyword;
        const char *expected; // a regular expression for the whole value
    } cases[] = {
        {"PASSWORDACCESS", "GENERATE"},
        {"SUBDIR", "No"},
        {"COMPRESSALWAYS", "Yes"},
        {"TCPSERVERADDRESS", "SRV\\.EXAMPLE"},
        {"DIRMC", "MC9"},
        {"TCPBUFFSIZE", "32.?768"},       // with the thousands separator in force
        {"TXNBYTELIMIT", "26.?214.?400"}, // a 64-bit value
        {"NODENAME", ""},
        {"PASSWORD", "\\*\\*\\*\\*"},
    };
    for (auto &c : cases) {
        char value[256];
        optDisplayValue(opts_, idOf(c.keyword), value, sizeof value);
        // regex_match has to cover the entire value, so the empty pattern for NODENAME accepts
        // nothing but an empty string.
        EXPECT_TRUE(std::regex_match(std::string(value), std::regex(c.expected)))
            << c.keyword << " shows '" << value << "'";
    }
}

TEST_F(DisplayTest, TheDomainSettingsGoToTheConsole) {
    fresh(ctCLBackup);
    // /b is both added and removed, so it appears on the -domain line but not among the domains in
    // effect, where only /a remains.
    ASSERT_EQ(fileStatementOf("DOMAIN", "/a /b -/b"), 0);
    // This output goes to stdout, not to the trace. Keep fatal checks out of the stretch up to
    // GetCapturedStdout, since leaving early would keep stdout captured.
    testing::internal::CaptureStdout();
    optDomainDisplay(opts_);
    std::string out = testing::internal::GetCapturedStdout();
    // The complete text is compared, so labels, order and spacing all count, including the wider
    // gap after domain.snapshot.
    EXPECT_EQ(out, "Domain specifications:\n"
                   "domain keywords: not specified\n"
                   "-domain       : /b\n"
                   "Domains in effect:\n"
                   "domain         : /a\n"
                   "domain.image   : not specified\n"
                   "domain.nas     : not specified\n"
                   "domain.snapshot     : not specified\n");
}

} // namespace
