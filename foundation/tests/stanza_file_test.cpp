// Stanza files on real files in a temporary directory: reading values and
// lists, environment references, and rewriting (including a writer killed
// before its new file is in place).
#include "foundation/stanza_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "testing/scoped_env.h"

namespace {

using vudtest::ScopedEnv;

class StanzaFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/stanza_file_test_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        path = dir + "/settings.ini";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    void write(const std::string &text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::string read() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The value as a std::string; "<null>" for a null result.
    std::string get(const char *stanza, const char *key, const char *deflt = "dflt") {
        char *v = psGetStanzaStringValue(stanza, key, deflt, path.c_str());
        if (!v)
            return "<null>";
        std::string s(v);
        VUD_FREE(v);
        return s;
    }
    int put(const char *stanza, const char *key, const char *value) {
        return psPutStanzaStringValue(stanza, key, value, path.c_str());
    }
    // Names of the files in the directory besides the stanza file.
    std::vector<std::string> strays() const {
        std::vector<std::string> names;
        for (auto &e : std::filesystem::directory_iterator(dir))
            if (e.path() != path)
                names.push_back(e.path().filename());
        return names;
    }

    std::string dir;
    std::string path;
};

// ---------------------------------------------------------------------------
// Reading one value

TEST_F(StanzaFileTest, ReadsValuesByTheFileFormat) {
    write("; [fsys] in a comment is no head\n"
          "[other]\n"
          "k=other stanza\n"
          "  ;[FSYS]\n"
          "x=after a commented head\n"
          "some text [fsys] here\n"
          "plain line without equals\n"
          "spaced =1\n"
          "lead= leading kept  \t\n"
          "  Mixed=Case\n"
          ";k=commented\n"
          "\n"
          "k=first\n"
          "k=second\n"
          "empty=\n"
          "[next]\n"
          "later=1\n"
          "[last]\n"
          "nolf=end");
    struct Case {
        const char *stanza, *key, *deflt, *expected;
    } cases[] = {
        // The head may stand anywhere in its line and is matched ignoring
        // case; a commented head is no head (x is not in the stanza).
        {"FSYS", "k", "dflt", "first"},
        {"fsys", "x", "dflt", "dflt"},
        // Blanks before "=" belong to the key; a blank after it stays.
        {"fsys", "spaced", "dflt", "dflt"},
        {"fsys", "spaced ", "dflt", "1"},
        {"fsys", "lead", "dflt", " leading kept"},
        {"fsys", "mixed", "dflt", "Case"},
        // Missing keys give the default; empty results are null.
        {"fsys", "missing", "dflt", "dflt"},
        {"fsys", "missing", "", "<null>"},
        {"fsys", "missing", nullptr, "<null>"},
        {"fsys", "empty", "dflt", "<null>"},
        // The stanza ends at the next head.
        {"fsys", "later", "dflt", "dflt"},
        {"next", "later", "dflt", "1"},
        {"nosuch", "k", "dflt", "dflt"},
        // The last line may lack its line feed.
        {"last", "nolf", "dflt", "end"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.expected, get(c.stanza, c.key, c.deflt))
            << "stanza " << c.stanza << " key '" << c.key << "'";
}

TEST_F(StanzaFileTest, MissingFileGivesTheDefault) {
    EXPECT_EQ("dflt", get("s", "k"));
    EXPECT_EQ("<null>", get("s", "k", ""));
}

TEST_F(StanzaFileTest, LineLengthLimits) {
    std::string limit(STANZA_MAX_LINE, 'a');
    std::string over(STANZA_MAX_LINE + 1, 'a');
    std::string valueAtLimit(STANZA_MAX_LINE - 2, 'v');

    // A line of the longest length is read, also in front of the stanza.
    write(limit + "\n[s]\nk=" + valueAtLimit + "\n");
    EXPECT_EQ(valueAtLimit, get("s", "k"));

    // One character more in front of the stanza ends the search.
    write(over + "\n[s]\nk=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ("dflt", get("s", "k"));
    EXPECT_EQ("A line longer than 1060 was found while searching for stanza s. Processing for that "
              "stanza terminated.\n",
              testing::internal::GetCapturedStdout());

    // Inside the stanza it gives null, also as the last line without a line
    // feed.
    write("[s]\n" + over + "\nk=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ("<null>", get("s", "k"));
    EXPECT_EQ("A line longer than 1060 was found in stanza s. Processing of the stanza "
              "terminated.\n",
              testing::internal::GetCapturedStdout());
    write("[s]\n" + over);
    testing::internal::CaptureStdout();
    EXPECT_EQ("<null>", get("s", "k"));
    testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------
// Environment references

TEST_F(StanzaFileTest, EnvironmentReferencesInValues) {
    ScopedEnv home("HOME", "/home/tester");
    ScopedEnv unset("STANZA_TEST_UNSET", nullptr);
    ScopedEnv empty("STANZA_TEST_EMPTY", "");
    write("[s]\n"
          "home=${HOME}/x\n"
          "unset=${STANZA_TEST_UNSET}x\n"
          "open=a${HOME\n"
          "two=${HOME}${HOME}\n"
          "dollar=$HOME {x} $\n"
          "vanishes=${STANZA_TEST_EMPTY}\n");
    EXPECT_EQ("/home/tester/x", get("s", "home"));
    EXPECT_EQ("x", get("s", "unset"));
    EXPECT_EQ("a/home/tester", get("s", "open")); // the name runs to the end
    EXPECT_EQ("/home/tester/home/tester", get("s", "two"));
    EXPECT_EQ("$HOME {x} $", get("s", "dollar"));
    EXPECT_EQ("<null>", get("s", "vanishes"));
    // The default is expanded as well.
    EXPECT_EQ("/home/tester/d", get("s", "missing", "${HOME}/d"));
}

TEST_F(StanzaFileTest, ExpandedValueTooLongIsRefused) {
    std::string big(400, 'b');
    ScopedEnv v("STANZA_TEST_BIG", big.c_str());
    // 1061 characters fit the reader's buffer, 1062 do not.
    std::string fits = std::string(STANZA_MAX_LINE + 1 - 2 * big.size(), 'f');
    write("[s]\nfits=" + fits + "${STANZA_TEST_BIG}${STANZA_TEST_BIG}\n" + "over=f" + fits +
          "${STANZA_TEST_BIG}${STANZA_TEST_BIG}\n");
    EXPECT_EQ(fits + big + big, get("s", "fits"));
    EXPECT_EQ("<null>", get("s", "over"));

    // The function itself stops at the buffer it is given.
    char dst[8];
    EXPECT_TRUE(ExpandEnvironmentStrings("1234567", dst, sizeof dst));
    EXPECT_STREQ("1234567", dst);
    EXPECT_FALSE(ExpandEnvironmentStrings("12345678", dst, sizeof dst));
    EXPECT_STREQ("", dst);
    EXPECT_FALSE(ExpandEnvironmentStrings("${STANZA_TEST_BIG}", dst, sizeof dst));
    EXPECT_STREQ("", dst);
}

// ---------------------------------------------------------------------------
// Reading a list

TEST_F(StanzaFileTest, ReadsAListStanza) {
    ScopedEnv v("STANZA_TEST_DIR", "/opt/d");
    write("[first]\nnot=this\n"
          "[list]\n"
          "; a comment\n"
          "  /usr/lib  \n"
          "\n"
          "${STANZA_TEST_DIR}/x\n"
          "key=value is a plain line too\n"
          "[after]\n"
          "nope\n");
    char *values[4] = {};
    unsigned short count = 99;
    ASSERT_EQ(0, psGetStanzaStrings(path.c_str(), "LIST", values, &count, 3));
    ASSERT_EQ(3, count);
    EXPECT_STREQ("/usr/lib", values[0]);
    EXPECT_STREQ("/opt/d/x", values[1]);
    EXPECT_STREQ("key=value is a plain line too", values[2]);
    EXPECT_EQ(nullptr, values[3]);
    for (int i = 0; i < count; i++)
        VUD_FREE(values[i]);
}

TEST_F(StanzaFileTest, ListErrors) {
    char *values[4] = {};
    unsigned short count = 99;
    // Missing file, missing stanza, a stanza without values.
    EXPECT_EQ(104, psGetStanzaStrings(path.c_str(), "list", values, &count, 3));
    EXPECT_EQ(0, count);
    write("[empty]\n; only a comment\n[list]\na\nb\nc\n");
    EXPECT_EQ(104, psGetStanzaStrings(path.c_str(), "nosuch", values, &count, 3));
    EXPECT_EQ(104, psGetStanzaStrings(path.c_str(), "empty", values, &count, 3));
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, values[0]);

    // More values than room: nothing is handed out, count is max + 1.
    EXPECT_EQ(146, psGetStanzaStrings(path.c_str(), "list", values, &count, 2));
    EXPECT_EQ(3, count);
    EXPECT_EQ(nullptr, values[0]);

    // A line too long in the stanza drops what was read.
    write("[list]\na\n" + std::string(STANZA_MAX_LINE + 1, 'x') + "\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(104, psGetStanzaStrings(path.c_str(), "list", values, &count, 3));
    EXPECT_EQ("A line longer than 1060 was found in stanza list. Processing terminated.\n",
              testing::internal::GetCapturedStdout());
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, values[0]);

    // So does a value that expands beyond the buffer.
    std::string big(STANZA_MAX_LINE, 'b');
    ScopedEnv v("STANZA_TEST_BIG", big.c_str());
    write("[list]\na\n${STANZA_TEST_BIG}${STANZA_TEST_BIG}\n");
    EXPECT_EQ(104, psGetStanzaStrings(path.c_str(), "list", values, &count, 3));
    EXPECT_EQ(0, count);
    EXPECT_EQ(nullptr, values[0]);
}

// ---------------------------------------------------------------------------
// Writing

TEST_F(StanzaFileTest, RewriteChangesOneKeyAndKeepsEveryOtherLine) {
    write("; settings\n"
          "[before]\n"
          "k=untouched\n"
          "\n"
          "[FSYS]\n"
          "a=1\n"
          "; note\n"
          "k=1\n"
          "  other = x \n"
          "\n"
          "[after]\n"
          "k=untouched too\n"
          "tail without line feed");
    ASSERT_EQ(1, put("fsys", "k", "2"));
    // The written key moves to the first place of its stanza.
    EXPECT_EQ("; settings\n"
              "[before]\n"
              "k=untouched\n"
              "\n"
              "[FSYS]\n"
              "k=2\n"
              "a=1\n"
              "; note\n"
              "  other = x \n"
              "\n"
              "[after]\n"
              "k=untouched too\n"
              "tail without line feed",
              read());
    EXPECT_EQ("2", get("fsys", "k"));
    EXPECT_EQ("1", get("fsys", "a"));
    EXPECT_TRUE(strays().empty());
}

TEST_F(StanzaFileTest, AKeyReplacesOnlyItselfButEveryLineOfIt) {
    write("[s]\n"
          "maxPath=40\n"
          "max=1\n"
          "MAX=2\n"
          "  max=3\n"
          "max =4\n"
          "maxDirName=/a\n"
          "max=5\n"
          "[t]\n"
          "max=9\n");
    ASSERT_EQ(1, put("s", "max", "7"));
    EXPECT_EQ("[s]\n"
              "max=7\n"
              "maxPath=40\n"
              "max =4\n"
              "maxDirName=/a\n"
              "[t]\n"
              "max=9\n",
              read());
    EXPECT_EQ("40", get("s", "maxPath"));
}

TEST_F(StanzaFileTest, WritingCreatesTheFileOrAppendsTheStanza) {
    ASSERT_EQ(1, put("Fsys", "k", "v"));
    EXPECT_EQ("[Fsys]\nk=v\n", read());

    ASSERT_EQ(1, put("second", "x", "1"));
    EXPECT_EQ("[Fsys]\nk=v\n[second]\nx=1\n", read());

    // A file whose last line lacks its line feed gets one before the head.
    write("[a]\nk=1");
    ASSERT_EQ(1, put("b", "k", "2"));
    EXPECT_EQ("[a]\nk=1\n[b]\nk=2\n", read());
    EXPECT_EQ("1", get("a", "k"));

    // So does a head that is the last line.
    write("[a]");
    ASSERT_EQ(1, put("a", "k", "3"));
    EXPECT_EQ("[a]\nk=3\n", read());

    // A stanza behind a line too long is not found, and one appended there
    // could not be read either: the write is refused.
    std::string over(STANZA_MAX_LINE + 1, 'x');
    write(over + "\n[a]\nk=1\n");
    testing::internal::CaptureStdout();
    int rc = put("a", "k", "4");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(over + "\n[a]\nk=1\n", read());
    EXPECT_TRUE(strays().empty());
}

TEST_F(StanzaFileTest, RefusedWritesLeaveTheFileAlone) {
    const std::string original = "[s]\nk=1\n";
    write(original);
    std::string longValue(STANZA_MAX_LINE - 1, 'v'); // "k=" makes it one too long
    struct Case {
        const char *stanza, *key, *value;
    } cases[] = {
        {"s", nullptr, "v"}, {"s", "", "v"},      {"s", "k", nullptr},
        {"s", "k", ""},      {"s", "k", "a\nb"},  {"s", "k\n[x]\nj", "v"},
        {"s\n", "k", "v"},   {nullptr, "k", "v"}, {"s", "k", longValue.c_str()},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(0, put(c.stanza, c.key, c.value)) << (c.key ? c.key : "(null)");
        EXPECT_EQ(original, read());
    }
    // One character less fits, and reads back.
    longValue.pop_back();
    ASSERT_EQ(1, put("s", "k", longValue.c_str()));
    EXPECT_EQ(longValue, get("s", "k"));

    // A file that exists but cannot be read is not replaced; a path whose
    // directory is a file cannot be written.
    std::string sub = path + "/inner.ini";
    EXPECT_EQ(0, psPutStanzaStringValue("s", "k", "v", sub.c_str()));
    EXPECT_EQ(0, psPutStanzaStringValue("s", "k", "v", dir.c_str()));
    EXPECT_TRUE(strays().empty());
}

// The list writer refuses a stanza behind a line too long as well; a
// stanza before that line is still written.
TEST_F(StanzaFileTest, AStanzaBehindALineTooLongIsNotAppended) {
    const std::string original = "[s]\nk=1\n" + std::string(STANZA_MAX_LINE + 1, 'x') + "\n";
    write(original);
    const char *const list[] = {"a", nullptr};
    testing::internal::CaptureStdout();
    int rc = psPutStanzaStrings(path.c_str(), "t", list);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, rc);
    EXPECT_EQ(original, read());
    ASSERT_EQ(1, put("s", "k", "2"));
    EXPECT_EQ("2", get("s", "k"));
    EXPECT_TRUE(strays().empty());
}

TEST_F(StanzaFileTest, RewriteKeepsPermissionBits) {
    write("[s]\nk=1\n");
    ASSERT_EQ(0, chmod(path.c_str(), 0640));
    ASSERT_EQ(1, put("s", "k", "2"));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST_F(StanzaFileTest, WritingAList) {
    write("[head]\nx=1\n"
          "[list]\n"
          "; keep me\n"
          "old1\n"
          "  ;  keep me too\n"
          "\n"
          "old2=with equals\n"
          "[tail]\n"
          "y\n");
    const char *values[] = {"new1", "new2", nullptr};
    ASSERT_EQ(1, psPutStanzaStrings(path.c_str(), "LIST", values));
    EXPECT_EQ("[head]\nx=1\n"
              "[list]\n"
              "new1\n"
              "new2\n"
              "; keep me\n"
              "  ;  keep me too\n"
              "[tail]\n"
              "y\n",
              read());

    char *got[4] = {};
    unsigned short count = 0;
    ASSERT_EQ(0, psGetStanzaStrings(path.c_str(), "list", got, &count, 3));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("new1", got[0]);
    EXPECT_STREQ("new2", got[1]);
    VUD_FREE(got[0]);
    VUD_FREE(got[1]);

    // A new list stanza; a value that does not fit a line refuses the write.
    const char *more[] = {"a", nullptr};
    ASSERT_EQ(1, psPutStanzaStrings(path.c_str(), "other", more));
    EXPECT_EQ("[head]\nx=1\n[list]\nnew1\nnew2\n; keep me\n  ;  keep me too\n[tail]\ny\n"
              "[other]\na\n",
              read());
    std::string over(STANZA_MAX_LINE + 1, 'x');
    const char *tooLong[] = {"a", over.c_str(), nullptr};
    std::string before = read();
    EXPECT_EQ(0, psPutStanzaStrings(path.c_str(), "other", tooLong));
    const char *withLf[] = {"a\n[x]", nullptr};
    EXPECT_EQ(0, psPutStanzaStrings(path.c_str(), "other", withLf));
    EXPECT_EQ(0, psPutStanzaStrings(path.c_str(), "other", nullptr));
    EXPECT_EQ(before, read());
}

// A writer killed once its new file is complete but before the rename
// leaves the old file whole; the next writer is not disturbed by the
// leftover temporary.
int notifyFd = -1;
void stopBeforeRename(const char *, const char *) {
    char c = 'r';
    if (::write(notifyFd, &c, 1) != 1)
        _exit(91);
    for (;;)
        pause();
}

TEST_F(StanzaFileTest, WriterKilledBeforeRenameLeavesTheOldFile) {
    std::string original = "[a]\nx=1\n[fsys]\nk=1\nother=2\n[z]\nq=3\n";
    write(original);
    int up[2];
    ASSERT_EQ(0, pipe(up));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(up[0]);
        notifyFd = up[1];
        stanzaBeforeRenameHook = stopBeforeRename;
        put("fsys", "k", "2");
        _exit(92); // never reached: the hook does not return
    }
    close(up[1]);
    struct pollfd p = {up[0], POLLIN, 0};
    char c = 0;
    ASSERT_EQ(1, poll(&p, 1, 5000));
    ASSERT_EQ(1, ::read(up[0], &c, 1));
    close(up[0]);
    // The writer stands in the middle of its rewrite.
    EXPECT_EQ(original, read());
    ASSERT_EQ(0, kill(pid, SIGKILL));
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFSIGNALED(status));

    EXPECT_EQ(original, read());
    EXPECT_EQ("1", get("fsys", "k"));
    // Only the finished temporary is left beside the file.
    std::vector<std::string> left = strays();
    ASSERT_EQ(1u, left.size());
    std::ifstream temp(dir + "/" + left[0], std::ios::binary);
    std::stringstream s;
    s << temp.rdbuf();
    EXPECT_EQ("[a]\nx=1\n[fsys]\nk=2\nother=2\n[z]\nq=3\n", s.str());

    ASSERT_EQ(1, put("fsys", "k", "3"));
    EXPECT_EQ("[a]\nx=1\n[fsys]\nk=3\nother=2\n[z]\nq=3\n", read());
}

} // namespace
