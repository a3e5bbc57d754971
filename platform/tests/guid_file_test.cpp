/*
 * Exercises the GUID file calls and the message-path setup against real files and environment
 * variables. The first fixture points the library at a path in a fresh temporary directory, so a
 * test starts with no GUID file and can create, damage or replace it; afterwards the path goes
 * back to the shared sandbox. The tests then compare what the calls return with the raw bytes,
 * mode and inode on disk. The second fixture saves and clears the locale variables, because
 * psSetNlsPath both reads and changes the process environment.
 */
#include "platform/guid_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/guid_sandbox.h"

namespace {

// The text is 54 bytes long with its newline, so the identifier starts at offset 54 and a whole
// file has 54 + 16 = 70 bytes.
const std::string kHeader = "This is the Velmar GUID file do not change or delete.\n";

// The GUID file in a directory of its own for each test.
class GuidFile : public ::testing::Test {
protected:
    // mkdtemp fills in the X's of tmpl in place, so the array must be writable and dir is copied
    // only afterwards.
    void SetUp() override {
        char tmpl[] = "/tmp/guid_file_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/QOVGUID";
        psGuidSetFilePathForTesting(path.c_str());
    }
    void TearDown() override {
        // The library's path is process-wide state; it is put back before the directory goes, so
        // later tests do not look for a GUID file in a deleted place.
        psGuidSetFilePathForTesting(GuidSandbox::path().c_str());
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }

    // A file that cannot be opened gives an empty string, which the callers' check for 70 bytes
    // then reports.
    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void write(const std::string &bytes) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Names in the directory other than the GUID file itself.
    int strayFiles() const {
        // A count above 0 shows a temporary that a write left behind, or another file the test
        // itself made.
        int n = 0;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != "QOVGUID")
                ++n;
        }
        closedir(d);
        return n;
    }

    std::string dir, path;
};

bool allZero(const unsigned char *id) {
    for (unsigned i = 0; i < GUID_LEN; ++i)
        if (id[i])
            return false;
    return true;
}

TEST_F(GuidFile, FirstCallCreatesTheFileLaterCallsReadTheSameIdentifier) {
    // With nothing masked, a file created with mode 0666 would show as 0666 below, so the expected
    // 0644 must come from the library.
    mode_t oldMask = umask(0); // the file's mode does not depend on the umask
    unsigned char first[GUID_LEN];
    ASSERT_EQ(0, psGetGuid(first));
    umask(oldMask);
    EXPECT_FALSE(allZero(first));
    // A time-based UUID: version 1 in the high nibble of byte 6, the standard
    // variant in the top bits of byte 8.
    EXPECT_EQ(0x10, first[6] & 0xF0);
    // The mask keeps the top two bits, which must be binary 10: byte 8 lies between 0x80 and 0xBF.
    EXPECT_EQ(0x80, first[8] & 0xC0);

    std::string bytes = contents();
    ASSERT_EQ(70u, bytes.size());
    EXPECT_EQ(kHeader, bytes.substr(0, 54));
    EXPECT_EQ(0, memcmp(first, bytes.data() + 54, GUID_LEN));

    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(0, strayFiles());

    unsigned char second[GUID_LEN];
    ASSERT_EQ(0, psGetGuid(second));
    EXPECT_EQ(0, memcmp(first, second, GUID_LEN));
    struct stat again;
    ASSERT_EQ(0, stat(path.c_str(), &again));
    EXPECT_EQ(st.st_ino, again.st_ino); // read, not written again
    EXPECT_EQ(bytes, contents());
}

TEST_F(GuidFile, FileWrittenByAnotherProgramIsTakenAsItIs) {
    // Byte 6 is 0x11 and byte 8 is 0x80, so this identifier also has the version and variant of a
    // time-based UUID.
    const unsigned char id[GUID_LEN] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x11, 0xde,
                                        0x80, 0x01, 0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};
    write(kHeader + std::string(reinterpret_cast<const char *>(id), GUID_LEN));
    unsigned char out[GUID_LEN];
    ASSERT_EQ(0, psReadGuid(out));
    EXPECT_EQ(0, memcmp(id, out, GUID_LEN));
    ASSERT_EQ(0, psGetGuid(out));
    EXPECT_EQ(0, memcmp(id, out, GUID_LEN));
}

TEST_F(GuidFile, DamagedFileIsReplacedByANewIdentifier) {
    // A recognisable identifier, so the last check of the loop can tell that nothing of the
    // damaged file was carried over. The first case keeps the full 70 bytes and differs in one
    // character of the header, so a check of the length alone would accept it.
    const std::string id16 = "ABCDEFGHIJKLMNOP";
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"other header", "This is the Velmar GUID file do not change or delete!\n" + id16},
        {"ends after 60 bytes", (kHeader + id16).substr(0, 60)},
        {"all-zero identifier", kHeader + std::string(16, '\0')},
        {"header only", kHeader},
        {"empty", ""},
    };
    for (const Case &c : cases) {
        write(c.bytes);
        unsigned char out[GUID_LEN];
        // Reading reports the damage and leaves the file as it is; the psGetGuid call that follows
        // is what replaces it.
        EXPECT_EQ(GUID_RC_NOT_FOUND, psReadGuid(out)) << c.what;
        ASSERT_EQ(0, psGetGuid(out)) << c.what;
        EXPECT_FALSE(allZero(out)) << c.what;
        std::string bytes = contents();
        ASSERT_EQ(70u, bytes.size()) << c.what;
        EXPECT_EQ(kHeader, bytes.substr(0, 54)) << c.what;
        EXPECT_EQ(0, memcmp(out, bytes.data() + 54, GUID_LEN)) << c.what;
        EXPECT_NE(id16, bytes.substr(54)) << c.what;
    }
}

TEST_F(GuidFile, MissingFileReadsAsNotFound) {
    unsigned char out[GUID_LEN];
    EXPECT_EQ(GUID_RC_NOT_FOUND, psReadGuid(out));
    EXPECT_EQ(GUID_RC_NOT_FOUND, qov_guid_read(out));
}

TEST_F(GuidFile, UnwritableDirectoryGivesNoIdentifier) {
    psGuidSetFilePathForTesting((dir + "/missing/QOVGUID").c_str());
    unsigned char out[GUID_LEN];
    // Filled with ones first, so the zeros found afterwards must have been written by the failing
    // call.
    memset(out, 0xFF, sizeof out);
    EXPECT_EQ(GUID_RC_NOT_WRITTEN, psGetGuid(out));
    EXPECT_TRUE(allZero(out));

    // A file in the way of the temporary's directory.
    write("x");
    // path is now a regular file, so nothing can be created below it. This fails for root too,
    // whom directory permissions would not stop.
    psGuidSetFilePathForTesting((path + "/QOVGUID").c_str());
    EXPECT_EQ(GUID_RC_NOT_WRITTEN, psWriteGuid(out));
}

TEST_F(GuidFile, WriteReplacesTheFileWholeAndNeverWritesThroughALink) {
    std::string target = dir + "/target";
    {
        std::ofstream out(target);
        out << "keep me";
    }
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str()));
    unsigned char id[GUID_LEN];
    ASSERT_EQ(0, psGenerateGuid(id));
    ASSERT_EQ(0, psWriteGuid(id));

    struct stat st;
    // lstat looks at the name itself; stat would follow a surviving link and report its target as
    // a regular file.
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)); // the link itself was replaced
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ("keep me", kept);
    EXPECT_EQ(70u, contents().size());
    EXPECT_EQ(1, strayFiles()); // only the link's old target
}

TEST_F(GuidFile, GeneratedIdentifiersDiffer) {
    unsigned char a[GUID_LEN], b[GUID_LEN];
    ASSERT_EQ(0, qov_guid_generate(a));
    ASSERT_EQ(0, qov_guid_generate(b));
    EXPECT_NE(0, memcmp(a, b, GUID_LEN));
    EXPECT_EQ(0, qov_guid_init());
    EXPECT_EQ(0, qov_guid_terminate());
}

// ---------------------------------------------------------------------------
// Message path

class NlsPath : public ::testing::Test {
protected:
    // saved runs parallel to kNames by index. The flag keeps a variable that was unset apart from
    // one that was set but empty, so TearDown can restore either.
    void SetUp() override {
        for (const char *name : kNames) {
            const char *v = getenv(name);
            saved.push_back({v != nullptr, v ? v : ""});
            unsetenv(name);
        }
    }
    void TearDown() override {
        for (size_t i = 0; i < saved.size(); ++i) {
            if (saved[i].first)
                setenv(kNames[i], saved[i].second.c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }
    static std::string env(const char *name) {
        const char *v = getenv(name);
        return v ? v : "(unset)";
    }
    static constexpr const char *kNames[] = {"LANG", "LC_ALL", "LC_MESSAGES", "NLSPATH"};
    std::vector<std::pair<bool, std::string>> saved;
};

TEST_F(NlsPath, DefaultsToAmericanEnglishAndTheFamilysCatalogues) {
    ASSERT_EQ(0, psSetNlsPath());
    EXPECT_EQ("en_US", env("LANG"));
    EXPECT_EQ("/opt/velmar/guid/%L/%N.cat", env("NLSPATH"));

    // The locale "C" counts as no choice of language and gives the same default as an unset LANG.
    setenv("LANG", "C", 1);
    ASSERT_EQ(0, psSetNlsPath());
    EXPECT_EQ("en_US", env("LANG"));

    setenv("LANG", std::string(300, 'x').c_str(), 1); // does not fit the setting
    ASSERT_EQ(0, psSetNlsPath());
    EXPECT_EQ("en_US", env("LANG"));
}

TEST_F(NlsPath, TakesTheMessageLocaleAndKeepsAnOldSearchPath) {
    // LC_MESSAGES wins over LANG, and further down LC_ALL wins over both; the winner is written
    // back to LANG. An existing NLSPATH is kept behind the library's own entry, after a colon.
    setenv("LANG", "fr_FR", 1);
    setenv("LC_MESSAGES", "de_DE", 1);
    setenv("NLSPATH", "/usr/share/%N", 1);
    ASSERT_EQ(0, psSetNlsPath());
    EXPECT_EQ("de_DE", env("LANG"));
    EXPECT_EQ("/opt/velmar/guid/%L/%N.cat:/usr/share/%N", env("NLSPATH"));

    setenv("LC_ALL", "ja_JP", 1);
    ASSERT_EQ(0, psSetNlsPath());
    EXPECT_EQ("ja_JP", env("LANG"));

    char out[32];
    EXPECT_EQ(0, psGetInstallPath(out));
    EXPECT_STREQ("/opt/velmar/guid/", out);
}

} // namespace
