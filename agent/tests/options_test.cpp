// The agent's option file: where it is looked for, how numbers, words,
// texts and the strict flags are read, the sections, and that a file with
// an error applies nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/brivane_options.h"
#include "foundation/text_exception.h"
#include "testing/scoped_env.h"

namespace {

// Each test writes a small XML option file into its own temporary directory, has the options class
// read it, and compares the resulting fields. read() returns the options by value, so a test can
// keep using them after the environment setting has gone out of scope, while error() turns the
// exception of a refused file into its text. The two tests on the installation directory and on
// failed reads build the options object themselves, since they need control over VUD_DIR or need
// the object after the throw.
class BrivaneOptionsFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the six X characters in place, so the template has to be a writable
        // array and not a pointer to a literal.
        char d[] = "/tmp/brivane_opt_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        dir = d;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // Reads a file of the given body (under the declaration).
    cBrivaneOptions read(const std::string &body) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before it is read below. Truncating lets one test call read() several times.
        std::ofstream(dir + "/brivane.opt", std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
            << body << "\n";
        // The variable must be set before the options object is built, because the constructor
        // takes InstallDir from it.
        vudtest::ScopedEnv env("VUD_DIR", dir.c_str());
        cBrivaneOptions o;
        o.ReadOptionFile("brivane.opt");
        return o;
    }
    std::string error(const std::string &body) {
        try {
            read(body);
        } catch (const cTextException &e) {
            // Only cTextException counts as a refusal; an exception of another type would fail the
            // test. A file read without error gives "", in which the callers' find() calls match
            // nothing.
            return e.what();
        }
        return "";
    }

    std::string dir;
};

// These values are the baseline for the other tests: a port of 1555 there means that the setting
// was not applied.
TEST_F(BrivaneOptionsFile, RootOnlyGivesTheDefaults) {
    cBrivaneOptions o = read("<BRIVANE/>");
    EXPECT_EQ(1555, o.PortNumber);
    EXPECT_EQ(2000, o.AgentTimeOut);
    EXPECT_EQ(3600, o.SessionTimeOut);
    EXPECT_EQ(57005, o.SessionKey);
    EXPECT_TRUE(o.TraceFlags.empty());
    EXPECT_TRUE(o.TraceFile.empty());
    EXPECT_FALSE(o.NoDetach);
    EXPECT_FALSE(o.DebugStop);
    EXPECT_FALSE(o.EnableDistributedMigrate);
    EXPECT_FALSE(o.PlainHttp);
    EXPECT_EQ("brivane.crt", o.TlsCertificateFile);
    EXPECT_EQ("brivane.key", o.TlsKeyFile);
    EXPECT_TRUE(o.TlsClientCaFile.empty());
}

// Leading blanks are skipped and reading stops at the first character that is not part of the
// number, so "80x" gives 80. Without digits, or with a value too large for an int, the default
// 1555 stays; 99999999999 is not clamped to the largest int. The sign and zero pass through
// unchanged.
TEST_F(BrivaneOptionsFile, NumbersReadAsAStreamReadsAnInt) {
    struct {
        const char *text;
        int port;
    } cases[] = {
        {" 2555 ", 2555}, {"2555", 2555}, {"word", 1555},        {"80x", 80},
        {"-1", -1},       {"0", 0},       {"99999999999", 1555},
    };
    for (const auto &c : cases) {
        cBrivaneOptions o = read(std::string("<BRIVANE><Options><PortNumber>") + c.text +
                                 "</PortNumber></Options></BRIVANE>");
        EXPECT_EQ(c.port, o.PortNumber) << "\"" << c.text << "\"";
    }
}

// Blanks around the word are dropped, but case counts: "true" is accepted and "FALSE" is refused.
TEST_F(BrivaneOptionsFile, FlagsAreStrict) {
    struct {
        const char *text;
        bool value;
    } good[] = {{"true", true}, {"1", true}, {"false", false}, {"0", false}, {" true ", true}};
    for (const auto &c : good) {
        cBrivaneOptions o = read(std::string("<BRIVANE><Options><EnableDistributedMigrate>") +
                                 c.text + "</EnableDistributedMigrate></Options></BRIVANE>");
        EXPECT_EQ(c.value, o.EnableDistributedMigrate) << c.text;
    }
    // "no" must never switch distributed migration on.
    for (const char *bad : {"no", "FALSE", "yes", "2"}) {
        std::string text = error(std::string("<BRIVANE><Options><EnableDistributedMigrate>") + bad +
                                 "</EnableDistributedMigrate></Options></BRIVANE>");
        EXPECT_NE(text.find("EnableDistributedMigrate must be true, false, 1 or 0, not \"" +
                            std::string(bad) + "\""),
                  std::string::npos)
            << bad << ": " << text;
    }
    // An empty element is an error too, unlike an absent one, which leaves the default false.
    EXPECT_NE(error("<BRIVANE><EnableDistributedMigrate/></BRIVANE>").find("must be"),
              std::string::npos);
}

TEST_F(BrivaneOptionsFile, SectionsAndTheirAbsence) {
    // Keys directly under the root read as if in Options; those of an
    // absent Traceing directly under Options.
    cBrivaneOptions o =
        read("<BRIVANE><PortNumber>2000</PortNumber><SessionTimeOut>5</SessionTimeOut>"
             "<NoDetach>true</NoDetach><TraceFlags><Flag>SM x</Flag>"
             "<Flag>COMM</Flag><Other>ENTER</Other></TraceFlags></BRIVANE>");
    EXPECT_EQ(2000, o.PortNumber);
    EXPECT_EQ(5, o.SessionTimeOut);
    EXPECT_TRUE(o.NoDetach);
    // Only Flag children are collected, so Other adds nothing, and of "SM x" just the first word
    // is kept.
    ASSERT_EQ(2u, o.TraceFlags.size());
    EXPECT_EQ("SM", o.TraceFlags[0]);
    EXPECT_EQ("COMM", o.TraceFlags[1]);

    // The assignment replaces the whole object, so nothing from the first file carries over into
    // these checks.
    o = read("<BRIVANE><Options><AgentTimeOut>300</AgentTimeOut><Traceing><TraceFile>trace_out</"
             "TraceFile>"
             "<NoDetach>1</NoDetach><DebugStop>0</DebugStop></Traceing></Options></BRIVANE>");
    EXPECT_EQ(300, o.AgentTimeOut);
    EXPECT_EQ("trace_out", o.TraceFile);
    EXPECT_TRUE(o.NoDetach);
    EXPECT_FALSE(o.DebugStop);
    // A bare file name is placed in the installation directory, whereas a name with a directory
    // part, such as "sub/t.out", comes back unchanged.
    EXPECT_EQ(dir + "/trace_out", o.InstallPath(o.TraceFile));
    EXPECT_EQ("sub/t.out", o.InstallPath("sub/t.out"));

    o = read("<BRIVANE><Options><SessionKey>48879</SessionKey><PlainHttp>true</PlainHttp>"
             "<TlsKeyFile>k_pem</TlsKeyFile><TlsClientCaFile>admins.crt</TlsClientCaFile>"
             "</Options></BRIVANE>");
    EXPECT_EQ(48879, o.SessionKey);
    EXPECT_TRUE(o.PlainHttp);
    EXPECT_EQ(dir + "/k_pem", o.InstallPath(o.TlsKeyFile));
    EXPECT_EQ(dir + "/admins.crt", o.InstallPath(o.TlsClientCaFile));
}

TEST_F(BrivaneOptionsFile, InstallationDirectory) {
    {
        vudtest::ScopedEnv env("VUD_DIR", dir.c_str());
        // The missing slash is added here, so that a file name can be appended directly.
        EXPECT_EQ(dir + "/", cBrivaneOptions().InstallDir);
    }
    {
        // A variable set to the empty string stays empty and gets no slash, which would otherwise
        // point to the root directory. It differs from the null value below, which selects the
        // built-in path.
        vudtest::ScopedEnv env("VUD_DIR", "");
        EXPECT_EQ("", cBrivaneOptions().InstallDir);
    }
    {
        vudtest::ScopedEnv env("VUD_DIR", nullptr);
        EXPECT_EQ("/opt/velmar/zim/client/hsm/bin/", cBrivaneOptions().InstallDir);
    }
}

TEST_F(BrivaneOptionsFile, AFileWithAnErrorAppliesNothing) {
    std::string text;
    {
        vudtest::ScopedEnv env("VUD_DIR", dir.c_str());
        cBrivaneOptions o;
        try {
            o.ReadOptionFile("missing.opt");
        } catch (const cTextException &e) {
            text = e.what();
        }
        EXPECT_NE(text.find("Could not open file"), std::string::npos) << text;
    }
    EXPECT_NE(error("<BRIVANE><Options>").find("brivane.opt"), std::string::npos);
    // The file is written by hand because read() would lose the object when the exception passes
    // through it, and the object is what has to be examined.
    std::ofstream(dir + "/brivane.opt", std::ios::trunc)
        << "<?xml version=\"1.0\"?>\n<BRIVANE><PortNumber>7</PortNumber><NoDetach>no</NoDetach>"
           "<TraceFlags><Flag>SM</Flag></TraceFlags></BRIVANE>\n";
    vudtest::ScopedEnv env("VUD_DIR", dir.c_str());
    cBrivaneOptions o;
    EXPECT_THROW(o.ReadOptionFile("brivane.opt"), cTextException);
    // The port 7 stands before the faulty NoDetach, so it would show here if values were applied
    // while the file was still being read.
    EXPECT_EQ(1555, o.PortNumber);
    EXPECT_TRUE(o.TraceFlags.empty());
}

} // namespace
