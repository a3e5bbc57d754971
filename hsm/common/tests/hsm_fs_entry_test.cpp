// The managed file-system entry and its configuration file: the values after
// construction, validation with its messages, the conversion of texts, the
// XML file written and read back (checked with xmllint and Python's
// xml.etree), the old one-line file converted, and writers of two processes
// under the configuration lock.
#include "hsm/common/hsm_fs_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "hsm/common/hsm_fs_config.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/child_run.h"
#include "testing/test_catalogue.h"
#include "testing/captured_output.h"

namespace {

namespace fs = std::filesystem;

// Checks the managed file-system entry end to end, with each test working on a scratch file system
// that has its own hidden directory. A test sets fields, writes them with writeConfig, and then
// compares the bytes, an outside parser's view, or a second entry filled by readConfig. Messages
// are collected by messagesOf and searched for message numbers, so the product catalogue is open
// for the whole suite. The configuration path and its modification time link writer and reader:
// the time decides whether a later read parses again. The last tests fork processes that write the
// same file under the configuration lock.
class FsEntry : public ::testing::Test {
protected:
    static void SetUpTestSuite() { vudtest::openProductCatalogue(); }
    static void TearDownTestSuite() {
        nlterm();
        destroyNlsGlobalObject();
    }
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/vudfsentryXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root_ = tmpl;
        fsName_ = root_ + "/fs1";
        // writeConfig does not make the hidden directory itself and fails with the lock exception
        // when it is absent, so the fixture makes it here.
        fs::create_directories(fsName_ + "/.Tarnwell");
    }
    void TearDown() override { fs::remove_all(root_); }

    // A valid entry of the scratch file system with nodes 1 and 1.
    HsmFsEntry valid() const {
        // Both nodes are set by hand because the constructor's node value is not pinned down by
        // these tests, and a node of 0 is refused by validation.
        HsmFsEntry e(fsName_);
        e.m_spPreferredNode = 1;
        e.m_spOwnerNode = 1;
        return e;
    }

    // root_ is what TearDown removes; fsName_ lies one level below it, which leaves room for
    // sibling paths such as root_ + "/missing" that must not be file systems of their own.
    std::string root_, fsName_;
};

using vudtest::messagesOf;

// Counts overlapping hits too, since the search goes on one character after the last hit: "aa" is
// found twice in "aaa". For message numbers this makes no difference, as they cannot overlap
// themselves.
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

// A file that cannot be opened gives an empty string and no error, so a comparison with "" would
// not tell a missing file from an empty one.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &text) {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // a caller goes on to set the modification time.
    std::ofstream(path, std::ios::binary) << text;
}

// The exact bytes written for an entry from valid(). Values equal to their defaults get no
// element; the nodes do, because a node left out of the file reads back as 0 and not as 1.
const char *const kDefaultsFile = "<?xml version='1.0' encoding='ISO-8859-1' ?>\n<HsmFsConfig>\n"
                                  "<SPOwnernode type=\"int\">1</SPOwnernode>\n"
                                  "<SPPreferrednode type=\"int\">1</SPPreferrednode>\n"
                                  "</HsmFsConfig>\n";

// The children of the file's root as Python's xml.etree reads them, one
// "name type value" line each.
std::string etree(const std::string &path) {
    // A parser that shares no code with the product reads the file, so an error made alike in
    // writing and reading cannot hide. With -c, sys.argv[1] is the first argument after the
    // program text, here the path.
    std::string out;
    int rc = vudtest::runCaptured(
        {"python3", "-c",
         "import sys, xml.etree.ElementTree as E\n"
         "r = E.parse(sys.argv[1]).getroot()\n"
         "print(r.tag)\n"
         "for c in r: print(c.tag, c.get('type'), c.text)\n",
         path},
        &out);
    // ASSERT_EQ returns without a value and so cannot be used in a function that returns a string;
    // a failure is recorded and the output still goes back to the caller.
    EXPECT_EQ(0, rc) << out;
    return out;
}

// ----- Values and validation ------------------------------------------------

TEST_F(FsEntry, ConstructedValues) {
    HsmFsEntry e;
    EXPECT_EQ("", e.m_fsName);
    EXPECT_EQ(90, e.m_hwm);
    EXPECT_EQ(80, e.m_lwm);
    EXPECT_EQ(-1, e.m_premigPercent);
    EXPECT_EQ(1, e.m_ageFactor);
    EXPECT_EQ(1, e.m_sizeFactor);
    EXPECT_EQ(-1, e.m_quota);
    EXPECT_EQ(100, e.m_maxCand);
    EXPECT_EQ(0, e.m_minPartial);
    EXPECT_EQ(0, e.m_minStream);
    EXPECT_EQ(0, e.m_minMigFilesize);
    EXPECT_EQ(-1, e.m_stubsize);
    EXPECT_EQ("", e.m_fsStanza);
    EXPECT_EQ(0, e.m_mtime);
    EXPECT_EQ(-1, e.m_defaultQuota); // not queried without a name
    EXPECT_EQ(-1, e.m_defaultStubsize);
    EXPECT_EQ(0, e.m_maxFiles);
    EXPECT_EQ(1, e.m_checkPremigPercent);
    // Compared with each other and not with a number, so the test does not depend on which node it
    // runs on.
    EXPECT_EQ(e.m_spOwnerNode, e.m_spPreferredNode);

    // With a name the file system's defaults are known: capacity in MB and
    // stub size 0.
    HsmFsEntry named(fsName_);
    struct statvfs sv;
    ASSERT_EQ(0, statvfs(fsName_.c_str(), &sv));
    // The product is formed in 64 bits before the shift by 20 turns bytes into MB. With 4096-byte
    // units and 262144 blocks it is 2^30 bytes, giving 1024.
    EXPECT_EQ((int64_t)(((uint64_t)sv.f_frsize * sv.f_blocks) >> 20), named.m_defaultQuota);
    EXPECT_EQ(0, named.m_defaultStubsize);
    EXPECT_EQ(named.m_defaultQuota, named.effectiveQuota());
    EXPECT_EQ(0, named.effectiveStubsize());
    EXPECT_EQ(10, named.effectivePremigPercent()); // min(80, 90 - 80)
    // The cast selects the constructor that takes a C string; a null name is the same as an empty
    // one.
    HsmFsEntry none(static_cast<const char *>(nullptr));
    EXPECT_EQ("", none.m_fsName);
    // A path that does not exist leaves the default quota at -1. An entry without a quota of its
    // own is then invalid, as the "quota default unknown" case below shows.
    EXPECT_EQ(-1, HsmFsEntry(root_ + "/missing").m_defaultQuota);

    // Copies carry the working state.
    named.m_mtime = 1234;
    // Set away from the constructed 1, so that a copy which merely constructed its fields anew
    // would be noticed.
    named.m_checkPremigPercent = 0;
    HsmFsEntry copy(named);
    EXPECT_EQ(1234, copy.m_mtime);
    EXPECT_EQ(0, copy.m_checkPremigPercent);
    EXPECT_EQ(named.m_defaultQuota, copy.m_defaultQuota);
}

TEST_F(FsEntry, ValidationReportsEveryValueOutOfRange) {
    // One change to an otherwise valid entry and the texts its output must contain. The lambdas
    // capture nothing, which is what lets them convert to the plain function pointer.
    struct Case {
        const char *what;
        void (*change)(HsmFsEntry &);
        bool valid;
        std::vector<std::string> messages; // message number and parameter
    };
    // Limits are tried from the refused side, some also from the accepted one: a quota of
    // 999999999999999 passes and one more fails. With high 50 and low 60 the premigration value is
    // derived as min(60, 50 - 60) = -10, so a single wrong pair yields messages for both
    // Lthreshold and Pmpercentage. The 64-bit values, Quota and MAXFiles, report through QRM9005E,
    // the thresholds through QRM9007E.
    const Case cases[] = {
        {"defaults", [](HsmFsEntry &) {}, true, {}},
        {"high 50 low 60", [](HsmFsEntry &e) { e.m_hwm = 50, e.m_lwm = 60; }, false,
         {"QRM9007E", "Lthreshold", "Pmpercentage", "-10"}},
        {"high 101", [](HsmFsEntry &e) { e.m_hwm = 101; }, false, {"HThreshold"}},
        {"premig above low", [](HsmFsEntry &e) { e.m_premigPercent = 81; }, false,
         {"Pmpercentage"}},
        {"premig unchecked", [](HsmFsEntry &e) { e.m_premigPercent = 81, e.m_checkPremigPercent = 0; },
         true, {}},
        {"age", [](HsmFsEntry &e) { e.m_ageFactor = 1000000000; }, false, {"Agefactor"}},
        {"size", [](HsmFsEntry &e) { e.m_sizeFactor = -1; }, false, {"SIzefactor"}},
        {"quota at the limit", [](HsmFsEntry &e) { e.m_quota = 999999999999999LL; }, true, {}},
        {"quota beyond", [](HsmFsEntry &e) { e.m_quota = 1000000000000000LL; }, false,
         {"QRM9005E", "Quota", "1000000000000000", "999999999999999"}},
        {"quota default unknown", [](HsmFsEntry &e) { e.m_defaultQuota = -1; }, false,
         {"QRM9005E", "Quota", "-1"}},
        {"max candidates", [](HsmFsEntry &e) { e.m_maxCand = 10000000; }, false,
         {"Maxcandidates"}},
        {"partial", [](HsmFsEntry &e) { e.m_minPartial = -1; }, false, {"MINPartialrecallsize"}},
        {"stream", [](HsmFsEntry &e) { e.m_minStream = 1000000000; }, false,
         {"MINStreamfilesize"}},
        {"min mig", [](HsmFsEntry &e) { e.m_minMigFilesize = -5; }, false, {"MINMigfilesize"}},
        {"stub -1 is 0", [](HsmFsEntry &e) { e.m_stubsize = -1; }, true, {}},
        {"stub beyond", [](HsmFsEntry &e) { e.m_stubsize = 1073741825; }, false, {"STubsize"}},
        {"max files", [](HsmFsEntry &e) { e.m_maxFiles = -1; }, false, {"QRM9005E", "MAXFiles"}},
        {"nodes of the file default", [](HsmFsEntry &e) { e.m_spOwnerNode = e.m_spPreferredNode = 0; },
         false, {"SPPreferredNode", "SPOwnerNode"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh entry for each case, so that no change carries over into the next one.
        HsmFsEntry e = valid();
        c.change(e);
        bool ok = true;
        std::string out = messagesOf([&] { ok = e.isValid(); });
        EXPECT_EQ(c.valid, ok);
        if (c.valid) {
            // A valid entry has to be silent as well: stray output fails the case even when the
            // result is right.
            EXPECT_EQ("", out);
            continue;
        }
        // The closing message appears once for the entry, however many of its values were reported
        // before it.
        EXPECT_EQ(1, count(out, "QRM9009E")) << out;
        EXPECT_NE(std::string::npos, out.find(fsName_)) << out;
        for (const std::string &m : c.messages)
            EXPECT_NE(std::string::npos, out.find(m)) << m << " in " << out;
    }
    // High 50 and low 60: exactly two range messages.
    HsmFsEntry e = valid();
    e.m_hwm = 50;
    e.m_lwm = 60;
    std::string out = messagesOf([&] { EXPECT_FALSE(e.isValid()); });
    EXPECT_EQ(2, count(out, "QRM9007E")) << out;
    // No name.
    HsmFsEntry empty;
    out = messagesOf([&] { EXPECT_FALSE(empty.isValid()); });
    EXPECT_NE(std::string::npos, out.find("QRM9009E")) << out;
    EXPECT_NE(std::string::npos, out.find("[empty]")) << out;
    // Without a name the values are not reported at all, just the entry as a whole.
    EXPECT_EQ(0, count(out, "QRM9007E"));
}

TEST_F(FsEntry, TextConversion) {
    struct Case {
        const char *text;
        int32_t before, expected;
    };
    // Null and "" keep the 7 held before, a lone "-" gives the default 42, and other text is read
    // as a leading decimal number: "12abc" gives 12 and "abc" gives 0. "--" is not the lone dash
    // and so reads as 0. Numbers beyond 32 bits are held at the nearest bound instead of wrapping.
    const Case cases[] = {
        {nullptr, 7, 7},   {"", 7, 7},        {"-", 7, 42},          {"12abc", 7, 12},
        {"abc", 7, 0},     {"  -5", 7, -5},   {"+9", 7, 9},          {"99999999999", 7, INT32_MAX},
        {"-99999999999", 7, INT32_MIN},       {"--", 7, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text != nullptr ? c.text : "(null)");
        // 7, 42 and 0 are all different, so the result shows whether the old value, the default or
        // a parsed number was taken.
        int32_t v = c.before;
        ConvertValue(c.text, v, 42, "X");
        EXPECT_EQ(c.expected, v);
    }
    // The 64-bit form must keep 999999999999999, which the 32-bit form would cut to INT32_MAX.
    int64_t big = 3;
    ConvertValue("999999999999999", big, (int64_t)-1, "Quota");
    EXPECT_EQ(999999999999999LL, big);
    ConvertValue("-", big, (int64_t)-1, "Quota");
    EXPECT_EQ(-1, big);
    std::string s = "old";
    ConvertValue("", s, std::string(), "SErver");
    EXPECT_EQ("old", s);
    ConvertValue("STANZA2", s, std::string(), "SErver");
    EXPECT_EQ("STANZA2", s);
    ConvertValue("-", s, std::string(), "SErver");
    EXPECT_EQ("", s);
}

TEST_F(FsEntry, ConvertValuesKeepsAbsentTextsAndChecksPremigrationOnlyWhenGiven) {
    // The texts of convertValues go by position: after the name come high, low and premigration;
    // the eighth argument is the quota, the ninth and tenth are the nodes, the fifteenth is the
    // stanza. A null text leaves its value alone, and a last argument of 1 asks for validation.
    // The calls below build on one another, so the thresholds 30 and 20 stay in force throughout.
    HsmFsEntry e = valid();
    e.m_premigPercent = 5;
    // Thresholds 30/20 and no premigration text: 5 is kept and not checked.
    ASSERT_EQ(1, e.convertValues(fsName_.c_str(), "30", "20", nullptr, nullptr, nullptr, nullptr,
                                 "500", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 "SRV", nullptr, 1));
    EXPECT_EQ(30, e.m_hwm);
    EXPECT_EQ(20, e.m_lwm);
    EXPECT_EQ(5, e.m_premigPercent);
    EXPECT_EQ(0, e.m_checkPremigPercent);
    EXPECT_EQ(500, e.m_quota);
    EXPECT_EQ("SRV", e.m_fsStanza);
    EXPECT_EQ(1, e.m_spOwnerNode);
    // A premigration of 25 given with low 20: refused, values kept converted.
    std::string out = messagesOf([&] {
        EXPECT_EQ(0, e.convertValues(fsName_.c_str(), nullptr, nullptr, "25", nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 1));
    });
    EXPECT_NE(std::string::npos, out.find("Pmpercentage")) << out;
    // A result of 0 does not mean the entry is unchanged: the refused value stays in it, and a
    // caller who wants the old one needs a copy made beforehand.
    EXPECT_EQ(25, e.m_premigPercent);
    // "-" restores the derived value, which is checked: min(20, 10) = 10.
    EXPECT_EQ(1, e.convertValues(fsName_.c_str(), nullptr, nullptr, "-", nullptr, nullptr,
                                 nullptr, "-", nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, "-", nullptr, 1));
    EXPECT_EQ(-1, e.m_premigPercent);
    EXPECT_EQ(1, e.m_checkPremigPercent);
    EXPECT_EQ(-1, e.m_quota);
    EXPECT_EQ("", e.m_fsStanza);
    // Nodes "-" are 0: invalid when checked, accepted without the check.
    out = messagesOf([&] {
        EXPECT_EQ(0, e.convertValues(fsName_.c_str(), nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, "-", "-", nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, 1));
    });
    // One message for each node and none for premigration, whose derived value of 10 still passes.
    EXPECT_EQ(2, count(out, "QRM9007E")) << out;
    EXPECT_EQ(1, e.convertValues(fsName_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, "-", "-", nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, 0));
    // No name: nothing changes.
    HsmFsEntry f = valid();
    out = messagesOf([&] {
        EXPECT_EQ(0, f.convertValues("", "10", nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, 1));
    });
    EXPECT_NE(std::string::npos, out.find("[empty]"));
    // The "10" given for the high threshold is not applied, so the name is checked before the
    // texts are converted.
    EXPECT_EQ(90, f.m_hwm);
    EXPECT_EQ(fsName_, f.m_fsName);
}

TEST_F(FsEntry, StanzaFallsBackToTheMigrateServerOption) {
    clientOptions options(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    strcpy(options.migrateserver, "MIGSRV");
    // optionsP is a global that the entry consults for its stanza. It points at a local object
    // during this test and has to be put back before that object goes out of scope.
    clientOptions *saved = optionsP;
    optionsP = &options;
    HsmFsEntry e = valid();
    EXPECT_EQ("MIGSRV", e.getFsStanza());
    // A stanza of the entry's own wins over the option.
    e.m_fsStanza = "OWN";
    EXPECT_EQ("OWN", e.getFsStanza());
    // With no options object at all the fallback is an empty stanza, not a crash.
    optionsP = nullptr;
    e.m_fsStanza = "";
    EXPECT_EQ("", e.getFsStanza());
    optionsP = saved;
}

// ----- The XML file ---------------------------------------------------------

TEST_F(FsEntry, DefaultsWriteTwoNodeElementsOwnedByBinWithMode0644) {
    HsmFsEntry e = valid();
    // Validation, the lock, the write of a new file and its rename into place all happen inside
    // this call; the tests further down take these steps one by one.
    e.writeConfig();
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    EXPECT_EQ(fsName_ + "/.Tarnwell/hsmfsconfig.xml", path);
    EXPECT_EQ(kDefaultsFile, readFile(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // The mask drops the file type bits but keeps set-id and sticky bits, so one of those set by
    // mistake would be noticed.
    EXPECT_EQ(0644u, st.st_mode & 07777);
    // The writer notes the time of its own file, in whole seconds and 32 bits, the same form
    // readConfig uses to recognise an unchanged file.
    EXPECT_EQ((int32_t)st.st_mtime, e.m_mtime);
    // Just root may give a file away, so the owner is not checked for other users.
    if (getuid() == 0) {
        struct passwd *pw = getpwnam("bin");
        struct group *gr = getgrnam("bin");
        ASSERT_NE(nullptr, pw);
        ASSERT_NE(nullptr, gr);
        EXPECT_EQ(pw->pw_uid, st.st_uid);
        EXPECT_EQ(gr->gr_gid, st.st_gid);
    }
    std::string out;
    EXPECT_EQ(0, vudtest::runCaptured({"xmllint", "--noout", path}, &out)) << out;
    EXPECT_EQ("HsmFsConfig\nSPOwnernode int 1\nSPPreferrednode int 1\n", etree(path));
    // Only the file and the lock file are left in the directory.
    std::vector<std::string> names;
    for (const auto &d : fs::directory_iterator(fsName_ + "/.Tarnwell"))
        names.push_back(d.path().filename());
    // A directory is listed in no particular order; sorting makes the comparison below stable.
    std::sort(names.begin(), names.end());
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ((std::vector<std::string>{"hsmfsconfig.pid", "hsmfsconfig.xml"}), names);
}

TEST_F(FsEntry, EveryValueWrittenAndReadBack) {
    // Each field gets a value other than its default, as a default would be left out of the file
    // and its element never tested. Several sit on their upper limit, and the low threshold of 60
    // leaves room for a premigration of 5.
    HsmFsEntry e = valid();
    e.m_hwm = 70;
    e.m_lwm = 60;
    e.m_premigPercent = 5;
    e.m_ageFactor = 0;
    e.m_sizeFactor = 999999999;
    e.m_quota = 999999999999999LL;
    e.m_maxCand = 9999999;
    e.m_minPartial = 2147483647;
    e.m_minStream = 12;
    e.m_minMigFilesize = 4096;
    e.m_stubsize = 0;
    // Ampersand, angle brackets and quotes are markup in XML, so this stanza survives the round
    // trip only if it is escaped on writing and restored on reading.
    e.m_fsStanza = "A&B <srv> \"x\"";
    e.m_spPreferredNode = 3;
    e.m_spOwnerNode = 2;
    e.m_maxFiles = 123456789012LL;
    e.writeConfig();
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    std::string out;
    EXPECT_EQ(0, vudtest::runCaptured({"xmllint", "--noout", path}, &out)) << out;
    // Elements come in byte order of their names, capitals before small letters: MAXFiles and the
    // MIN names stand before Maxcandidates, SErver before SIzefactor.
    EXPECT_EQ("HsmFsConfig\n"
              "Agefactor int 0\nHThreshold int 70\nLthreshold int 60\n"
              "MAXFiles int 123456789012\nMINMigfilesize int 4096\n"
              "MINPartialrecallsize int 2147483647\nMINStreamfilesize int 12\n"
              "Maxcandidates int 9999999\nPmpercentage int 5\nQuota int 999999999999999\n"
              "SErver string A&B <srv> \"x\"\nSIzefactor int 999999999\nSPOwnernode int 2\n"
              "SPPreferrednode int 3\nSTubsize int 0\n",
              etree(path));

    HsmFsEntry back(fsName_);
    // The first argument forces a parse even when the modification time is unchanged, the second
    // asks for validation. An optional third one lets a recent look at the file stand.
    back.readConfig(0, 1);
    EXPECT_EQ(70, back.m_hwm);
    EXPECT_EQ(60, back.m_lwm);
    EXPECT_EQ(5, back.m_premigPercent);
    EXPECT_EQ(0, back.m_ageFactor);
    EXPECT_EQ(999999999, back.m_sizeFactor);
    EXPECT_EQ(999999999999999LL, back.m_quota);
    EXPECT_EQ(9999999, back.m_maxCand);
    EXPECT_EQ(2147483647, back.m_minPartial);
    EXPECT_EQ(12, back.m_minStream);
    EXPECT_EQ(4096, back.m_minMigFilesize);
    EXPECT_EQ(0, back.m_stubsize);
    EXPECT_EQ("A&B <srv> \"x\"", back.m_fsStanza);
    EXPECT_EQ(3, back.m_spPreferredNode);
    EXPECT_EQ(2, back.m_spOwnerNode);
    EXPECT_EQ(123456789012LL, back.m_maxFiles);
    EXPECT_EQ(getFileMtime(path), back.m_mtime);

    // A shorter rewrite leaves no tail of the longer file.
    valid().writeConfig();
    EXPECT_EQ(kDefaultsFile, readFile(path));
}

TEST_F(FsEntry, QuotaWrittenWithoutStanzaAndReadBack) {
    HsmFsEntry e = valid();
    e.m_quota = 500;
    e.writeConfig();
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    EXPECT_EQ("HsmFsConfig\nQuota int 500\nSPOwnernode int 1\nSPPreferrednode int 1\n",
              etree(path));
    HsmFsEntry back(fsName_);
    // The file has no SErver element. The old text must give way to the default and not survive
    // from before the read.
    back.m_fsStanza = "stale";
    back.readConfig(1, 1);
    EXPECT_EQ(500, back.m_quota);
    EXPECT_EQ("", back.m_fsStanza);
}

TEST_F(FsEntry, MissingOrMalformedValuesReadAsFileDefaults) {
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    // The root's name, a missing or wrong type attribute and an unknown element are all let pass.
    // "  70xyz" reads as 70. "high" has no number and gives the default 90, unlike ConvertValue,
    // which would make 0 of it.
    writeFile(path, "<?xml version='1.0' encoding='ISO-8859-1' ?>\n<Other>\n"
                    "<HThreshold type=\"int\">high</HThreshold>\n"
                    "<Lthreshold>  70xyz</Lthreshold>\n"
                    "<SPOwnernode type=\"string\">1</SPOwnernode>\n"
                    "<Unknown>5</Unknown>\n"
                    "<STubsize type=\"int\">99999999999</STubsize>\n"
                    "</Other>\n");
    HsmFsEntry e(fsName_);
    // A value that is neither the default nor in the file, to show that the read replaces what was
    // there.
    e.m_hwm = 1;
    e.readConfig(0, 0);
    EXPECT_EQ(90, e.m_hwm);
    EXPECT_EQ(70, e.m_lwm);
    EXPECT_EQ(1, e.m_spOwnerNode);
    EXPECT_EQ(0, e.m_spPreferredNode); // omitted: the file default
    EXPECT_EQ(INT32_MAX, e.m_stubsize); // beyond 32 bits: held at the bound
    // Validated, the same file is refused.
    HsmFsEntry v(fsName_);
    // Two values fail here: the preferred node, 0 because it was omitted, and the stub size, which
    // was held at INT32_MAX and lies above the permitted maximum.
    std::string out = messagesOf([&] { EXPECT_THROW(v.readConfig(1, 1), EntryInvalidException); });
    EXPECT_NE(std::string::npos, out.find("SPPreferredNode")) << out;
    EXPECT_NE(std::string::npos, out.find("STubsize")) << out;
}

TEST_F(FsEntry, UnchangedFileIsNotParsedAgainUnlessForced) {
    HsmFsEntry e = valid();
    e.writeConfig();
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    HsmFsEntry reader(fsName_);
    reader.readConfig(0, 1);
    int32_t mtime = reader.m_mtime;
    // A time of 0 means "no file" to this code, so the comparisons below would prove nothing with
    // it.
    ASSERT_NE(0, mtime);
    // Garbage with the same modification time is not looked at...
    writeFile(path, "<HsmFsConfig><broken");
    // Both the access and the modification time are set. The latter is what the reader compares,
    // so to it the file looks the same as before.
    struct utimbuf times = {mtime, mtime};
    ASSERT_EQ(0, utime(path.c_str(), &times));
    EXPECT_NO_THROW(reader.readConfig(0, 1));
    EXPECT_EQ(1, reader.m_spOwnerNode);
    // ...until forced: message 9010, the utility's exception, the file kept.
    std::string out = messagesOf([&] { EXPECT_THROW(reader.readConfig(1, 1), cTextException); });
    EXPECT_NE(std::string::npos, out.find("QRM9010E")) << out;
    EXPECT_NE(std::string::npos, out.find(path)) << out;
    EXPECT_EQ("<HsmFsConfig><broken", readFile(path));
    // An empty file is no document either.
    writeFile(path, "");
    // This entry has not read anything yet, so even an unforced read has to parse.
    HsmFsEntry other(fsName_);
    messagesOf([&] { EXPECT_THROW(other.readConfig(0, 1), cTextException); });
    // A file whose time is 0 counts as absent.
    times = {0, 0};
    ASSERT_EQ(0, utime(path.c_str(), &times));
    EXPECT_EQ(0, getFileMtime(path));
    EXPECT_FALSE(HsmFsEntry::configFileExists(fsName_));
    // With the XML file counted as absent the read turns to the old one-line file. As there is
    // none, the exception is the one for a missing configuration and not the parser's.
    messagesOf([&] { EXPECT_THROW(other.readConfig(1, 1), XMLReadException); });
    EXPECT_EQ(0, getFileMtime(fsName_)); // a directory
}

// A reader asked again and again, letting a recent look stand (as the
// table's getFsEntry does), looks at the file once in a look interval;
// another process's edit shows once the interval has passed, an edit of
// this process at once.
TEST_F(FsEntry, EditsShowAfterTheLookIntervalOwnWritesAtOnce) {
    HsmFsEntry e = valid();
    e.m_hwm = 91;
    e.writeConfig();
    const std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    HsmFsEntry reader(fsName_);
    reader.readConfig(0, 1, true);
    ASSERT_EQ(91, reader.m_hwm);
    // Times have a resolution of one second, and the writes below may all fall within the same
    // one. Moving them to this value plus 10 and plus 20 makes each edit distinct.
    const int32_t mtime = reader.m_mtime;
    // A running count of looks at the file, so just differences between two readings have a
    // meaning.
    unsigned long looks = HsmFsEntry::configLooks();
    for (int i = 0; i < 200; ++i)
        reader.readConfig(0, 1, true);
    // The bound is 10 and not 1 because on a slow machine the loop may last longer than one
    // interval.
    EXPECT_LE(HsmFsEntry::configLooks() - looks, 10u) << "200 reads looked every time";
    // A caller that does not let a recent look stand looks every time.
    looks = HsmFsEntry::configLooks();
    for (int i = 0; i < 20; ++i)
        reader.readConfig(0, 1);
    EXPECT_EQ(20u, HsmFsEntry::configLooks() - looks);

    // Another process writes (its writes are not this process's); the time
    // is moved on so that the edit does not fall into the second read.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        HsmFsEntry other = valid();
        other.m_hwm = 92;
        other.writeConfig();
        struct utimbuf times = {mtime + 10, mtime + 10};
        // _exit keeps the child from going on with the test run and from removing the scratch
        // directory the parent still uses.
        _exit(utime(path.c_str(), &times) == 0 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    // The interval is in nanoseconds and usleep takes microseconds; 50 ms are added so the wait
    // surely ends after it.
    usleep(HsmFsEntry::CONFIG_LOOK_INTERVAL_NS / 1000 + 50000);
    reader.readConfig(0, 1, true);
    EXPECT_EQ(92, reader.m_hwm);

    // This process writes: shown at the next read, interval or not.
    reader.readConfig(0, 1, true);
    HsmFsEntry own = valid();
    own.m_hwm = 93;
    own.writeConfig();
    struct utimbuf times = {mtime + 20, mtime + 20};
    ASSERT_EQ(0, utime(path.c_str(), &times));
    reader.readConfig(0, 1, true);
    EXPECT_EQ(93, reader.m_hwm);

    // A removed file is noticed too: the old one-line file is looked for.
    ASSERT_EQ(0, unlink(path.c_str()));
    usleep(HsmFsEntry::CONFIG_LOOK_INTERVAL_NS / 1000 + 50000);
    messagesOf([&] { EXPECT_THROW(reader.readConfig(0, 1, true), XMLReadException); });
}

TEST_F(FsEntry, PathsAppendToTheNameAsItStands) {
    // The name is joined as plain text: a trailing slash gives a double one, and an empty name
    // gives a path directly below the root directory. Callers therefore have to check for an empty
    // name first.
    EXPECT_EQ("/srv/hsmvol1/.Tarnwell", HsmFsEntry::getConfigDir("/srv/hsmvol1"));
    EXPECT_EQ("/srv/hsmvol1//.Tarnwell/vudmigfstab",
              HsmFsEntry::getConfigFilepathOld("/srv/hsmvol1/"));
    EXPECT_EQ("/.Tarnwell/hsmfsconfig.xml", HsmFsEntry::getConfigFilepath(""));
}

TEST_F(FsEntry, NoHiddenDirectoryGivesTheLockException) {
    std::string bare = root_ + "/bare";
    fs::create_directories(bare);
    HsmFsEntry e(bare);
    e.m_spOwnerNode = e.m_spPreferredNode = 1;
    std::string out = messagesOf([&] { EXPECT_THROW(e.writeConfig(), AcquireFileLockException); });
    EXPECT_NE(std::string::npos, out.find("QRM9028E")) << out;
    EXPECT_FALSE(fs::exists(bare + "/.Tarnwell"));
    // An invalid entry is refused before anything is touched.
    HsmFsEntry bad(fsName_);
    bad.m_hwm = 200;
    messagesOf([&] { EXPECT_THROW(bad.writeConfig(), EntryInvalidException); });
    // Not even the lock file is there, which shows that validation comes before the lock is taken.
    EXPECT_TRUE(fs::is_empty(fsName_ + "/.Tarnwell"));
}

TEST_F(FsEntry, FailedWriteLeavesTheOldFile) {
    // The file's place is taken by a directory: the rename fails.
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    // A file cannot be renamed over a directory, so the write gets as far as its last step and
    // fails there.
    fs::create_directories(path + "/inside");
    HsmFsEntry e = valid();
    std::string out = messagesOf([&] { EXPECT_THROW(e.writeConfig(), XMLWriteException); });
    EXPECT_NE(std::string::npos, out.find("QRM9011E")) << out;
    EXPECT_TRUE(fs::is_directory(path + "/inside"));
    // What the failed write prepared has to be gone again; the lock file may stay.
    for (const auto &d : fs::directory_iterator(fsName_ + "/.Tarnwell"))
        EXPECT_TRUE(d.path().filename() == "hsmfsconfig.xml" ||
                    d.path().filename() == "hsmfsconfig.pid")
            << d.path();
}

// ----- The old one-line file ------------------------------------------------

TEST_F(FsEntry, OldLineConverted) {
    std::string old = HsmFsEntry::getConfigFilepathOld(fsName_);
    // After the name the old line holds high, low, premigration, age, size, quota, stub size and
    // the two nodes. Comment and blank lines before it are skipped, and "-" stands for the
    // default.
    writeFile(old, "# old configuration\n\n" + fsName_ + " 85 75 - 2 3 400 1024 1 1\n");
    HsmFsEntry e(fsName_);
    ASSERT_TRUE(HsmFsEntry::configFileExists(fsName_));
    e.readConfig(0, 1);
    EXPECT_EQ(85, e.m_hwm);
    EXPECT_EQ(75, e.m_lwm);
    EXPECT_EQ(-1, e.m_premigPercent);
    EXPECT_EQ(2, e.m_ageFactor);
    EXPECT_EQ(3, e.m_sizeFactor);
    EXPECT_EQ(400, e.m_quota);
    EXPECT_EQ(1024, e.m_stubsize);
    EXPECT_EQ("", e.m_fsStanza);
    EXPECT_EQ(100, e.m_maxCand);
    EXPECT_EQ(0, e.m_minPartial);
    EXPECT_EQ(0, e.m_maxFiles);
    EXPECT_EQ(0, e.m_mtime); // the next read parses the new file
    std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    // Conversion writes the new file beside the old one and does not remove the old one.
    EXPECT_TRUE(fs::exists(old));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ("HsmFsConfig\nAgefactor int 2\nHThreshold int 85\nLthreshold int 75\n"
              "Quota int 400\nSIzefactor int 3\nSPOwnernode int 1\nSPPreferrednode int 1\n"
              "STubsize int 1024\n",
              etree(path));
    // An unforced read, yet it parses the XML file, because the conversion left m_mtime at 0.
    e.readConfig(0, 1);
    EXPECT_EQ(getFileMtime(path), e.m_mtime);
    EXPECT_EQ(85, e.m_hwm);
}

TEST_F(FsEntry, OldLineForms) {
    struct Case {
        const char *what;
        std::string text;
        const char *message; // null: accepted
    };
    const std::string n = fsName_;
    // Ten tokens, the name included, are the least accepted; up to five more give stanza,
    // candidates and the three minimum sizes. The nine-token line is one short, and "#1" ends its
    // line after five. The data line has to be the last one, and the name must match as a whole:
    // fsName_ with a 0 appended is another file system.
    const Case cases[] = {
        {"fifteen tokens", n + "\t90 80 5 1 1 - 0 2 2 SRV 50 7 8 9 # trailing\n", nullptr},
        {"nine tokens", n + " 90 80 - 1 1 - - 1\n", "QRM9132E"},
        {"a comment after the data line", n + " 90 80 - 1 1 - - 1 1\n# later\n", "QRM9131E"},
        {"no data line", "# only\n\n", "QRM9131E"},
        {"another file system", n + "0 90 80 - 1 1 - - 1 1\n", "QRM9131E"},
        {"a comment token cuts the line", n + " 90 80 - 1 #1 - - 1 1\n", "QRM9132E"},
        {"no newline at the end", n + " 90 80 - 1 1 - - 1 1", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(HsmFsEntry::getConfigFilepathOld(fsName_), c.text);
        HsmFsEntry e(fsName_);
        int rc = -1;
        std::string out = messagesOf([&] { rc = e.readConfigOld(1); });
        if (c.message == nullptr) {
            EXPECT_EQ(1, rc) << out;
            EXPECT_EQ("", out);
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_NE(std::string::npos, out.find(c.message)) << out;
        }
    }
    // The loop has overwritten the file with its later cases, so the longest form is put back to
    // check where each token goes.
    writeFile(HsmFsEntry::getConfigFilepathOld(fsName_), cases[0].text);
    HsmFsEntry e(fsName_);
    ASSERT_EQ(1, e.readConfigOld(1));
    EXPECT_EQ(5, e.m_premigPercent);
    EXPECT_EQ(-1, e.m_quota);
    EXPECT_EQ(0, e.m_stubsize);
    EXPECT_EQ("SRV", e.m_fsStanza);
    EXPECT_EQ(50, e.m_maxCand);
    EXPECT_EQ(7, e.m_minPartial);
    EXPECT_EQ(8, e.m_minStream);
    EXPECT_EQ(9, e.m_minMigFilesize);
    EXPECT_EQ(2, e.m_spOwnerNode);

    // Neither file: the read fails, nothing is created.
    fs::remove(HsmFsEntry::getConfigFilepathOld(fsName_));
    EXPECT_EQ(0, e.readConfigOld(1));
    EXPECT_THROW(e.readConfig(0, 1), XMLReadException);
    EXPECT_FALSE(fs::exists(HsmFsEntry::getConfigFilepath(fsName_)));
}

TEST_F(FsEntry, OldLineThatCannotBeWrittenStillReads) {
    // Nodes "-" read without validation, but the new file would not be valid.
    writeFile(HsmFsEntry::getConfigFilepathOld(fsName_), fsName_ + " 90 80 - 1 1 - - - -\n");
    HsmFsEntry e(fsName_);
    // Reading and converting are judged apart: the values are delivered, and the refusal of the
    // new file becomes a warning instead of an exception.
    std::string out = messagesOf([&] { EXPECT_NO_THROW(e.readConfig(0, 0)); });
    EXPECT_NE(std::string::npos, out.find("QRM9130W")) << out;
    EXPECT_FALSE(fs::exists(HsmFsEntry::getConfigFilepath(fsName_)));
    EXPECT_EQ(0, e.m_spOwnerNode);
}

// ----- Two writers ----------------------------------------------------------

TEST_F(FsEntry, WritersOfTwoProcessesWaitForTheLockAndLoseNothing) {
    const std::string path = HsmFsEntry::getConfigFilepath(fsName_);
    valid().writeConfig();
    // A holder of the lock makes a writer wait until it lets go.
    int ready[2];
    // The holder reports through the pipe once it has tried for the lock, so the time measured
    // below cannot start before the lock is held.
    ASSERT_EQ(0, pipe(ready));
    pid_t holder = fork();
    if (holder == 0) {
        HsmFsConfigLock lock;
        char c = lock.lock(fsName_) ? 'y' : 'n';
        if (write(ready[1], &c, 1) != 1)
            _exit(2);
        // The lock is kept for 800 ms and the writer must be seen waiting at least 500. The
        // difference allows for a parent that gets to run late.
        usleep(800000);
        // _exit runs no destructor; it is the end of the process that lets the lock go.
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    auto start = std::chrono::steady_clock::now();
    HsmFsEntry waiting = valid();
    // Marks the file that stands before the two writers begin, so the reading loop below accepts a
    // quota of 7 as well.
    waiting.m_quota = 7;
    waiting.writeConfig();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    int status = 0;
    waitpid(holder, &status, 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    close(ready[0]);
    close(ready[1]);

    // Two processes writing their own configurations 150 times each: every
    // read in between sees one of the two whole files.
    pid_t writers[2];
    for (int w = 0; w < 2; w++) {
        writers[w] = fork();
        if (writers[w] == 0) {
            HsmFsEntry e = valid();
            // Quota and stanza belong together in pairs, and the two files differ much in length.
            // A mixture would show as a wrong pair or as text that does not parse.
            e.m_quota = w == 0 ? 111 : 222222;
            e.m_fsStanza = w == 0 ? "FIRST" : std::string(200, 'S');
            for (int i = 0; i < 150; i++)
                try {
                    e.writeConfig();
                } catch (...) {
                    // An exception of whatever kind, a lock not obtained included, ends the writer
                    // with 1 and fails the status check at the end.
                    _exit(1);
                }
            _exit(0);
        }
    }
    // -1 marks a writer that has not been collected yet, and left counts those, so each is waited
    // for once.
    int reads = 0, bad = 0, statuses[2] = {-1, -1}, left = 2;
    while (left > 0) {
        for (int w = 0; w < 2; w++)
            if (statuses[w] == -1 && waitpid(writers[w], &status, WNOHANG) == writers[w]) {
                statuses[w] = status;
                left--;
            }
        // A new entry for each round, so nothing from an earlier read can stand in for what is in
        // the file now.
        HsmFsEntry r(fsName_);
        try {
            r.readConfig(1, 1);
            if (!((r.m_quota == 111 && r.m_fsStanza == "FIRST") ||
                  (r.m_quota == 222222 && r.m_fsStanza == std::string(200, 'S')) ||
                  r.m_quota == 7))
                bad++;
        } catch (...) {
            bad++;
        }
        reads++;
    }
    for (int st : statuses)
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(0, bad) << "of " << reads << " reads";
    // No temporary file is left behind.
    int files = 0;
    for (const auto &d : fs::directory_iterator(fsName_ + "/.Tarnwell")) {
        (void)d;
        files++;
    }
    // The two are the configuration file and its lock file.
    EXPECT_EQ(2, files);
}

} // namespace
