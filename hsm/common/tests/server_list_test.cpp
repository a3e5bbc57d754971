// Server-list entry files, the server-list directory, the placement rule
// set (against a golden file written from the rule-set layout) and the
// server-list interface, on real directories.
#include "hsm/common/rule_set_generator.h"
#include "hsm/common/server_list.h"
#include "hsm/common/server_list_interface.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include "testing/build_paths.h"

namespace {

namespace fs = std::filesystem;

// A throwaway file system root for one test. Only .Tarnwell is made here; the directories below it
// come from the ServerList constructor, so a test needs one of those before it writes an entry or
// rule-set file. Declare it first in a test: it is then destroyed last, after the objects working
// under its path, and takes the whole tree with it.
struct FileSystem {
    std::string path;
    FileSystem() {
        // mkdtemp writes the generated name over the X's, so this must be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/vudmsXXXXXX";
        path = mkdtemp(tmpl);
        fs::create_directory(path + "/.Tarnwell");
    }
    ~FileSystem() { fs::remove_all(path); }
    std::string entry(const std::string &name) const {
        return path + "/.Tarnwell/multiserver/serverlist/" + name;
    }
    std::string ruleSet() const { return path + "/.Tarnwell/multiserver/ruleset/BasicRuleSet"; }
};

// A file that cannot be opened reads as an empty string, so a comparison with expected text fails
// instead of the test stopping.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// next line of a test already sees the full text on disk.
void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string golden() {
    return readFile(vudtest::sourcePath("/hsm/common/tests/data/BasicRuleSet.A_B"));
}

TEST(ServerListEntry, NewEntryFileAndItsNumbers) {
    FileSystem f;
    ServerList list(f.path); // makes the directories
    struct stat st;
    ASSERT_EQ(0, stat((f.path + "/.Tarnwell/multiserver/serverlist").c_str(), &st));
    // Set-group-id plus full access for owner and group, nothing for others. The mask drops the
    // file-type bits that st_mode also carries.
    EXPECT_EQ(02770u, st.st_mode & 07777);

    ServerListEntry e(f.path, "SRV");
    EXPECT_EQ(1, e.isValid());
    // Constructing the entry has created the file: the name, then bytes, files and throughput, one
    // to a line.
    EXPECT_EQ("SRV\n0\n0\n0\n", readFile(f.entry("SRV")));

    // Numbers are read leniently and then fitted to their type: 70000 - 65536 leaves 4464, -1
    // becomes 65535 in 16 bits, and a 64-bit counter stops at 2 to the power 63, less 1.
    struct Case {
        const char *text;
        uint64_t bytes, files;
        uint16_t throughput;
    } cases[] = {
        {"SRV\n12\n3\n70000\n", 12, 3, 4464},                              // low 16 bits
        {"SRV\n9223372036854775808\n99999999999999999999\n5\n", 9223372036854775807ull,
         9223372036854775807ull, 5},                                         // clamped
        {"SRV\n  +7\n8abc\n-1\nextra\nlines\n", 7, 8, 65535},               // sign, tail
        {"SRV\n\n\n\n", 0, 0, 0},                                            // no digits
        {"SRV\n1\n2", 1, 2, 0},                                              // short file
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(f.entry("SRV"), c.text);
        // The same object serves each case while the file changes behind it, so these pass only if
        // the getters read the file and not a remembered value.
        EXPECT_EQ(c.bytes, e.getBytesTransferred());
        EXPECT_EQ(c.files, e.getFilesTransferred());
        EXPECT_EQ(c.throughput, e.getThroughput());
    }
}

TEST(ServerListEntry, UpdatesReadModifyWriteTheFile) {
    FileSystem f;
    ServerList list(f.path);
    ServerListEntry e(f.path, "SRV");
    EXPECT_EQ(1, e.updateFullEntry(ServerListEntry::UPDATE_ADD, 100, 3, 12));
    EXPECT_EQ("SRV\n100\n3\n12\n", readFile(f.entry("SRV")));
    // 100 - 500 stops at 0 instead of wrapping, and 3 - 1 leaves 2. A throughput of 0 means no new
    // value, so 12 stays.
    EXPECT_EQ(1, e.updateFullEntry(ServerListEntry::UPDATE_SUBTRACT, 500, 1, 0));
    EXPECT_EQ("SRV\n0\n2\n12\n", readFile(f.entry("SRV"))); // never below 0, throughput kept
    EXPECT_EQ(1, e.updateThroughput(0));
    EXPECT_EQ("SRV\n0\n2\n12\n", readFile(f.entry("SRV")));
    writeFile(f.entry("SRV"), "SRV\n9223372036854775807\n1\n1\nmore\n");
    // The file's value, not the object's, is the base; adding wraps modulo
    // 2 to the power 64.
    EXPECT_EQ(1, e.updateBytesTransferred(ServerListEntry::UPDATE_ADD, 9223372036854775810ull));
    // 9223372036854775807 + 9223372036854775810 is 2 to the power 64 plus 1, which leaves 1. The
    // rewrite also drops the extra line, as only the four known ones are written back.
    EXPECT_EQ("SRV\n1\n1\n1\n", readFile(f.entry("SRV")));
    EXPECT_EQ(1, e.updateFilesTransferred(7, 1)); // another mode changes no counter
    EXPECT_EQ("SRV\n1\n1\n1\n", readFile(f.entry("SRV")));

    // A wrong first line: no update, no write.
    writeFile(f.entry("SRV"), "OTHER\n5\n5\n5\n");
    EXPECT_EQ(0, e.updateFilesTransferred(ServerListEntry::UPDATE_ADD, 1));
    EXPECT_EQ("OTHER\n5\n5\n5\n", readFile(f.entry("SRV")));
    // The third line holds 5, but under a wrong first line the counters read as 0.
    EXPECT_EQ(0u, e.getFilesTransferred());
    unlink(f.entry("SRV").c_str());
    EXPECT_EQ(0, e.updateFilesTransferred(ServerListEntry::UPDATE_ADD, 1));
    EXPECT_FALSE(e.remove());
}

// Updates of several processes at once lose nothing: each is done under a
// lock on the entry file.
TEST(ServerListEntry, ConcurrentUpdatesAllCount) {
    FileSystem f;
    ServerList list(f.path);
    // The entry is made before the fork, so the children only update an existing file.
    ASSERT_EQ(1, list.add("SRV"));
    constexpr int perChild = 300;
    pid_t children[3];
    for (pid_t &child : children) {
        child = fork();
        if (child == 0) {
            // Built after the fork, so each child works through an object of its own and the file
            // is all they share.
            ServerListEntry e(f.path, "SRV");
            int ok = 0;
            for (int i = 0; i < perChild; ++i)
                ok += e.updateFullEntry(ServerListEntry::UPDATE_ADD, 1024, 1, 1);
            // Leaving by return would run the destructor of f in the child and delete the
            // directory under its siblings.
            _exit(ok == perChild ? 0 : 1);
        }
    }
    // Both totals below are final only once all three children have ended.
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 3 * 300 gives 900 files and 921600 bytes; an update that overwrote another's result would
    // leave less.
    EXPECT_EQ(3u * perChild, list.getFilesTransferred("SRV"));
    EXPECT_EQ(3u * perChild * 1024, list.getBytesTransferred("SRV"));
}

TEST(ServerList, DirectoryDecidesWhatIsAServer) {
    FileSystem f;
    { ServerList make(f.path); }
    writeFile(f.entry("alpha"), "alpha\n1\n2\n3\n");
    writeFile(f.entry(".dotted"), ".dotted\n0\n0\n0\n");
    writeFile(f.entry("wrong"), "notwrong\n0\n0\n0\n"); // first line is not its name
    writeFile(f.entry("two words"), "two words\n0\n0\n0\n");
    fs::create_directory(f.entry("subdir"));
    // Made after the files are in place, because it is the reading of the directory that is tested
    // here.
    ServerList list(f.path);
    // Only alpha and .dotted count: the others fail on the first line, on the blank in the name
    // and on being a directory.
    EXPECT_EQ(2u, list.getEntries()->size());
    EXPECT_TRUE(list.isServerInList("alpha"));
    EXPECT_TRUE(list.isServerInList(".dotted"));
    EXPECT_FALSE(list.isServerInList("wrong"));
    EXPECT_FALSE(list.isServerInList("two words"));
    EXPECT_FALSE(list.isServerInList("subdir"));
    EXPECT_EQ(2u, list.getFilesTransferred("alpha"));
    EXPECT_EQ(0u, list.getFilesTransferred("nobody"));
    EXPECT_EQ(0, list.updateFilesTransferred("nobody", 0, 1));
    // Mode 0 adds, every other mode subtracts.
    EXPECT_EQ(1, list.updateFilesTransferred("alpha", 2, 1));
    // 2 - 1 is 1. ServerListEntry itself leaves the counters alone for a mode it does not know, so
    // the two classes treat such a mode differently.
    EXPECT_EQ(1u, list.getFilesTransferred("alpha"));

    EXPECT_EQ(1, list.add("alpha")); // listed: nothing created
    EXPECT_EQ("alpha\n1\n1\n3\n", readFile(f.entry("alpha")));
    // A server that is not listed counts as removed, unlike ServerListEntry::remove(), which
    // returns false when its file is gone.
    EXPECT_TRUE(list.remove("nobody"));
    EXPECT_TRUE(list.remove("alpha"));
    EXPECT_FALSE(fs::exists(f.entry("alpha")));
    EXPECT_FALSE(list.isServerInList("alpha"));
    EXPECT_NE(std::string::npos, list.toString().find("  serverName : .dotted\n"));
}

// A server name becomes a file name and a rule: only plain names are taken.
TEST(ServerList, NamesThatCannotBeServersCreateNothing) {
    FileSystem f;
    ServerList list(f.path);
    // The last name is 65 characters, one over the longest accepted below.
    const std::string bad[] = {"", ".", "..", "../../etc/x", "a/b", "a b", "q'uote",
                               "line\nbreak", std::string(65, 'n')};
    for (const std::string &name : bad) {
        SCOPED_TRACE(name);
        EXPECT_EQ(0, list.add(name));
        EXPECT_FALSE(list.isServerInList(name));
        // The entry class refuses the name by itself too, so going round the list does not create
        // a file.
        EXPECT_EQ(0, ServerListEntry(f.path, name).isValid());
    }
    EXPECT_EQ(1, list.add(std::string(64, 'n')));
    EXPECT_EQ(1, list.add("srv-1.example_2"));
    // Nothing else appeared in the directory or above it.
    size_t count = 0;
    for (auto &e : fs::directory_iterator(f.path + "/.Tarnwell/multiserver/serverlist")) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(2u, count);
    EXPECT_FALSE(fs::exists(f.path + "/.Tarnwell/multiserver/x"));
}

TEST(RuleSet, TwoServersGiveTheGoldenFileAndARerunTheSameBytes) {
    FileSystem f;
    {
        ServerListInterface i(f.path);
        ASSERT_EQ(1, i.addServerListEntry("A"));
        ASSERT_EQ(1, i.addServerListEntry("B"));
    }
    EXPECT_EQ(golden(), readFile(f.ruleSet()));
    struct stat before;
    ASSERT_EQ(0, stat(f.ruleSet().c_str(), &before));
    ServerList list(f.path);
    // The order is set by hand because the rules follow the list's order, while a directory is
    // read in no fixed order.
    ServerList::Entries ordered;
    ordered.push_back(list.findListEntry("A"));
    ordered.push_back(list.findListEntry("B"));
    VREXRuleSetGenerator g(f.path);
    ASSERT_EQ(1, g.updateRuleSet(&ordered));
    // The generator takes the thresholds from the file it replaces, so a rerun must read back
    // exactly what it wrote.
    EXPECT_EQ(golden(), readFile(f.ruleSet()));
    // Replaced by rename: no temporary is left beside it.
    int files = 0;
    for (auto &e : fs::directory_iterator(f.path + "/.Tarnwell/multiserver/ruleset")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(1, files);
}

TEST(RuleSet, ThresholdsComeFromTheOldFile) {
    FileSystem f;
    { ServerList make(f.path); }
    VREXRuleSetGenerator probe(f.path);
    // The results fit a number read from the three characters after the comma: " 85" gives 85, two
    // blanks leave "  8", and 1000 is cut to 100. Without a usable number the default of 90
    // applies.
    struct Case {
        const char *line;
        uint16_t ht;
    } cases[] = {
        {"define(HT,85)", 85},   {"define(HT, 85)", 85}, {"define(HT,  85)", 8},
        {"define(HT,1000)", 100}, {"define(HT,x)", 90},  {"define(HT,)", 90},
        {"define(HT,-5)", 90},    {"xx define(HT,7)", 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The second HT line shows that the first one decides: after define(HT,x) the answer is
        // 90, not 55.
        writeFile(f.ruleSet(), std::string(c.line) + "\ndefine(HT,55)\ndefine(LT,33)");
        EXPECT_EQ(c.ht, probe.readHighThresholdFromRuleFile());
        EXPECT_EQ(33, probe.readLowThresholdFromRuleFile()); // last line without newline
        // No PM line was written, so this is the default.
        EXPECT_EQ(70, probe.readPremigThresholdFromRuleFile());
    }
    unlink(f.ruleSet().c_str());
    EXPECT_EQ(90, probe.readHighThresholdFromRuleFile());

    writeFile(f.ruleSet(), "define(HT,85)\ndefine(LT,60)\ndefine(PM,50)\n");
    VREXRuleSetGenerator g(f.path);
    ServerList::Entries none;
    ASSERT_EQ(1, g.updateRuleSet(&none));
    std::string text = readFile(f.ruleSet());
    // The three values of the old file are carried over, in place of the defaults 90 and 70 seen
    // above.
    EXPECT_EQ(0u, text.find("/*=== PUBLIC ===*/\n\ndefine(HT,85)\n\ndefine(LT,60)\n\n"
                            "define(PM,50)\n\n"));
    // Without servers the file ends after the default rule with three
    // empty lines.
    const std::string tail = "               AND (servername) IS NULL\n\n\n\n";
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(tail, text.substr(text.size() - tail.size()));
}

TEST(RuleSet, FailedWriteKeepsTheOldFile) {
    FileSystem f;
    { ServerList make(f.path); }
    VREXRuleSetGenerator g(f.path);
    // The rule-set name taken by a directory: the rename fails.
    fs::create_directories(f.ruleSet() + "/blocker");
    ServerList::Entries none;
    EXPECT_EQ(0, g.updateRuleSet(&none));
    EXPECT_TRUE(fs::is_directory(f.ruleSet()));
    int files = 0;
    for (auto &e : fs::directory_iterator(f.path + "/.Tarnwell/multiserver/ruleset")) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(1, files); // the temporary went again
}

TEST(ServerListInterface, ListOrderAndRemoval) {
    FileSystem f;
    {
        ServerListInterface i(f.path);
        ASSERT_EQ(1, i.addServerListEntry("B"));
    }
    // A second object, which knows of B only from the directory; A is then added behind it.
    ServerListInterface i(f.path);
    ASSERT_EQ(1, i.addServerListEntry("A"));
    std::string text = readFile(f.ruleSet());
    // List order, not alphabetical order. A missing B rule would give npos and fail here as well.
    EXPECT_LT(text.find("RULE 'B' MIGRATE"), text.find("RULE 'A' MIGRATE"));
    EXPECT_EQ(1, i.addServerListEntry("A")); // listed already: still rewritten
    EXPECT_EQ(0, i.addServerListEntry("bad name"));

    EXPECT_EQ(1, i.updateFullEntry("A", ServerListInterface::UPDATE_ADD, 2048, 4, 9));
    // Any mode but 0 subtracts here as well: 4 - 1 leaves 3.
    EXPECT_EQ(1, i.updateFilesTransferred("A", 2, 1));
    EXPECT_EQ(3u, i.getFilesTransferred("A"));
    EXPECT_EQ(2048u, i.getBytesTransferred("A"));
    EXPECT_EQ(9, i.getThroughput("A"));

    // An entry file gone from under the list: removal reports it, the rule
    // set is left alone, the server has left this object's list.
    unlink(f.entry("B").c_str());
    std::string before = readFile(f.ruleSet());
    EXPECT_EQ(0, i.removeServerListEntry("B"));
    EXPECT_EQ(before, readFile(f.ruleSet()));
    EXPECT_FALSE(i.isServerInList("B"));
    // Removing an unknown name still succeeds and regenerates the rules from the current list,
    // which is how B's rule finally goes.
    EXPECT_EQ(1, i.removeServerListEntry("nobody")); // rewrites without B
    EXPECT_EQ(std::string::npos, readFile(f.ruleSet()).find("RULE 'B'"));
    EXPECT_NE(std::string::npos, i.toString().find("=== Server List Interface END =====\n"));
    EXPECT_EQ(1u, i.getServerList()->size());
}

} // namespace
