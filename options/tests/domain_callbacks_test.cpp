// The file-system list options: DOMAIN with its keywords, marker and
// removals, DOMAIN.IMAGE, DOMAIN.SNAPSHOT, DOMAIN.NAS, the virtual mount
// points, AUTOMOUNT against a real process table, and the local file systems
// of a mount table of our own.
#include "options/tests/callback_test_support.h"

#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "options/domain_lists.h"

namespace {

using cbtest::callRow;
using cbtest::names;
using Names = std::vector<std::string>;

// Each test starts with options newly made for ctCLBackup. A failed ASSERT in SetUp makes
// GoogleTest skip the test body, so no test runs on options that could not be made.
class DomainTest : public OptionFixture {
protected:
    void SetUp() override { ASSERT_TRUE(make(ctCLBackup)); }
};

// ---- DOMAIN -----------------------------------------------------------------------------

struct DomainCase {
    const char *value;
    int rc;
    // Expected domainList in list order, without the keywords, which show up in flags instead.
    // After a failing statement it holds the names taken before the failure.
    Names list;
    // Expected domainRemoveList, with the leading '-' already stripped from the names.
    Names removal = {};
    // Expected domainKeywords bits: 0x01 ALL-LOCAL, 0x02 ALL-NFS, 0x04 ALL-AUTO-NFS, 0x08
    // ALL-LOFS, 0x10 ALL-AUTO-LOFS. The four network and loopback keywords together give 0x1E.
    uint32_t flags = 0;
    uint16_t source = OPT_SRC_FILE;
    // 0 only checks the statement: "ALL-NFS /z" then still sets 0x02, but /z is not listed.
    int apply = 1;
};

// GoogleTest finds this overload through the namespace of DomainCase and uses it to name the row
// in failure messages. A null value needs its own text because a null char pointer must not be
// streamed.
void PrintTo(const DomainCase &c, std::ostream *os) {
    *os << "DOMAIN '" << (c.value ? c.value : "<null>") << "' source " << c.source << " apply "
        << c.apply;
}

// These two names sit on either side of the length limit: "/" plus 1023 letters makes 1024
// characters and is accepted, one more gives 400. They must be defined ahead of the tables, which
// store their c_str() pointers during static initialisation, and must not change afterwards.
const std::string name1024 = "/" + std::string(1023, 'd');
const std::string name1025 = "/" + std::string(1024, 'd');

// The rows pin where a word stops being a keyword. ALL-LOC is an ordinary name, so keywords
// starting with ALL- must be written out, while "systemob" is already refused with 400 and the
// shorter SYSTEMS is a name again. Quoting depends on the source: '/x /y' is one name from
// OPT_SRC_FILE but two from OPT_SRC_APPL. Repeated names are listed once, at their first place.
const DomainCase domainCases[] = {
    {"/home ALL-LOCAL /data", 0, {"/home", "/data"}, {}, 0x01},
    {"-/tmp", 0, {}, {"/tmp"}},
    {"/a -/b /c -/d", 0, {"/a", "/c"}, {"/b", "/d"}},
    {"-ALL-LOCAL /x", 400, {}, {}, 0},
    {"-all-nfs", 400, {}, {}, 0},
    {"ALL-LOC", 0, {"ALL-LOC"}, {}, 0},
    {"all-nfs All-Auto-Nfs ALL-LOFS all-auto-lofs", 0, {}, {}, 0x1E},
    {"ALL-NFS /z", 0, {}, {}, 0x02, OPT_SRC_FILE, 0},
    {"SYSTEMSTATE", 400, {}},
    {"systemob", 400, {}},
    {"/a SYSTEMOBJECT /b", 400, {"/a"}},
    {"SYSTEMS", 0, {"SYSTEMS"}},
    {"'/a','/b'", 0, {"/a", "/b"}},
    {"\"/a b\" , /c", 0, {"/a b", "/c"}},
    {"'/x /y'", 0, {"/x /y"}},
    {"'/x /y'", 0, {"/x", "/y"}, {}, 0, OPT_SRC_APPL},
    {"/a /a /b /a", 0, {"/a", "/b"}},
    {"/a '/open", 402, {"/a"}},
    {"/a '' /b", 0, {"/a"}}, // an empty name ends the list
    {name1024.c_str(), 0, {name1024}},
    {name1025.c_str(), 400, {}},
    {"", 109, {}},
    {nullptr, 109, {}},
};

// DomainTest already brings in the GoogleTest base class, so only WithParamInterface is added;
// TestWithParam would bring that base in a second time.
class DomainStatements : public DomainTest, public ::testing::WithParamInterface<DomainCase> {};

TEST_P(DomainStatements, NamesKeywordsAndRemovals) {
    const DomainCase &c = GetParam();
    // Set beforehand so that the last expectation proves the statement cleared it. The table
    // includes refused, empty and check-only statements, so those must clear it too.
    opts->defaultDomain = 1;
    EXPECT_EQ(callRow(*opts, "DOMAIN", c.value, c.apply, c.source), c.rc);
    EXPECT_EQ(names(opts->domainList), c.list);
    EXPECT_EQ(names(opts->domainRemoveList), c.removal);
    EXPECT_EQ(opts->domainKeywords, c.flags);
    // The separate sel fields must agree with the bits in domainKeywords, so code that changes one
    // representation has to change the other.
    EXPECT_EQ(opts->selAllLocal, (c.flags & 0x01) ? 1 : 0);
    EXPECT_EQ(opts->selAllNfs, (c.flags & 0x02) ? 1 : 0);
    EXPECT_EQ(opts->selAllAutoNfs, (c.flags & 0x04) ? 1 : 0);
    EXPECT_EQ(opts->selAllLofs, (c.flags & 0x08) ? 1 : 0);
    EXPECT_EQ(opts->selAllAutoLofs, (c.flags & 0x10) ? 1 : 0);
    EXPECT_EQ(opts->defaultDomain, 0) << "any DOMAIN statement ends the default domain";
}

INSTANTIATE_TEST_SUITE_P(Table, DomainStatements, ::testing::ValuesIn(domainCases));

// Named file systems keep their order ahead of the ones listed for ALL-LOCAL,
// over several statements.
TEST_F(DomainTest, NamedFileSystemsStayAheadOfTheListedOnes) {
    // What optGetLocalFS lists goes to the end, after the marker.
    ASSERT_EQ(optAddDomainEntry(opts.get(), "/", &opts->domainList), 1);
    ASSERT_EQ(optAddDomainEntry(opts.get(), "/boot", &opts->domainList), 1);
    // Adding entries directly leaves the marker null, which means no named entries yet; the next
    // DOMAIN statement therefore puts its names at the front.
    EXPECT_EQ(opts->domainMarker, nullptr);

    EXPECT_EQ(callRow(*opts, "DOMAIN", "/x /y", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "DOMAIN", "/z", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(names(opts->domainList), (Names{"/x", "/y", "/z", "/", "/boot"}));
    ASSERT_NE(opts->domainMarker, nullptr);
    // The marker is the last named entry. Later names go in right after it, which keeps /x, /y, /z
    // in the order given although they came from two statements.
    EXPECT_STREQ(opts->domainMarker->name, "/z");
    EXPECT_EQ(opts->domainInsert, 0);

    // A name already listed keeps its place.
    EXPECT_EQ(callRow(*opts, "DOMAIN", "/boot /w", 1, OPT_SRC_FILE), 0);
    // /boot stays behind the marker although DOMAIN now names it, and only /w is inserted,
    // directly after /z.
    EXPECT_EQ(names(opts->domainList), (Names{"/x", "/y", "/z", "/w", "/", "/boot"}));
}

TEST_F(DomainTest, TheInsertFlagNeverReachesAnotherList) {
    ASSERT_EQ(callRow(*opts, "DOMAIN", "/a", 1, OPT_SRC_FILE), 0);
    opts->domainInsert = 1; // left set, as after a failed add
    EXPECT_EQ(callRow(*opts, "DOMAIN.SNAPSHOT", "/s1 /s2", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(names(opts->domainSnapshotList), (Names{"/s1", "/s2"}));
    EXPECT_EQ(names(opts->domainList), (Names{"/a"}));
}

TEST_F(DomainTest, RemovingTheMarkerPassesItBack) {
    ASSERT_EQ(callRow(*opts, "DOMAIN", "/a /b /c", 1, OPT_SRC_FILE), 0);
    DomainEntryList *removal = nullptr;
    ASSERT_EQ(optAddDomainEntry(opts.get(), "/c", &removal), 1);
    ASSERT_EQ(optAddDomainEntry(opts.get(), "/a", &removal), 1);
    // The marker /c is taken out here, so it has to move to a surviving entry before it; otherwise
    // it would point at an entry no longer in the list. With /a gone as well, that entry is /b.
    optDomainRemoveEntries(opts.get(), removal, &opts->domainList);
    // The removal list still belongs to the caller after the call, so the test frees it.
    optFreeDomainList(removal);
    EXPECT_EQ(names(opts->domainList), (Names{"/b"}));
    ASSERT_NE(opts->domainMarker, nullptr);
    EXPECT_STREQ(opts->domainMarker->name, "/b");
    // A further statement shows that the moved marker still works as an insertion point: /d lands
    // after /b.
    EXPECT_EQ(callRow(*opts, "DOMAIN", "/d", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(names(opts->domainList), (Names{"/b", "/d"}));
}

// ---- DOMAIN.IMAGE, DOMAIN.SNAPSHOT, DOMAIN.NAS ---------------------------------------

struct ListCase {
    const char *keyword;
    const char *value;
    int rc;
    Names list;
    uint32_t flags = 0;
};

void PrintTo(const ListCase &c, std::ostream *os) {
    *os << c.keyword << " '" << (c.value ? c.value : "<null>") << "'";
}

const ListCase listCases[] = {
    {"DOMAIN.IMAGE", "/a /b -/a", 0, {"/b"}},
    {"DOMAIN.IMAGE", "-/x", 0, {}},
    {"DOMAIN.IMAGE", "/a,/b,/a", 0, {"/a", "/b"}},
    {"DOMAIN.IMAGE", "-ALL-LOCAL", 400, {}},
    {"DOMAIN.IMAGE", "/a -/a '/open", 402, {"/a"}}, // no removal after a failure
    {"DOMAIN.IMAGE", "ALL-LOCA", 0, {"ALL-LOCA"}},
    {"DOMAIN.IMAGE", "", 109, {}},
    {"DOMAIN.SNAPSHOT", "-/a /b", 0, {"-/a", "/b"}},
    {"DOMAIN.SNAPSHOT", "ALL-LOCAL", 0, {"ALL-LOCAL"}},
    {"DOMAIN.SNAPSHOT", nullptr, 109, {}},
    {"DOMAIN.NAS", "all-nas /vol", 0, {"/all-nas", "/vol"}, 0x20},
    {"DOMAIN.NAS", "ALL-NAS", 0, {"/ALL-NAS"}, 0x20},
    {"DOMAIN.NAS", "ALL-N", 0, {"ALL-N"}},
    {"DOMAIN.NAS", name1025.c_str(), 400, {}},
};

class ListStatements : public DomainTest, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ListStatements, IntoTheirLists) {
    const ListCase &c = GetParam();
    EXPECT_EQ(callRow(*opts, c.keyword, c.value, 1, OPT_SRC_FILE), c.rc);
    // The image list is the default, so a row with a new keyword needs its own branch below or it
    // is compared with the wrong list.
    const DomainEntryList *list = opts->domainImageList;
    if (strcmp(c.keyword, "DOMAIN.SNAPSHOT") == 0)
        list = opts->domainSnapshotList;
    else if (strcmp(c.keyword, "DOMAIN.NAS") == 0)
        list = opts->domainNasList;
    EXPECT_EQ(names(list), c.list);
    EXPECT_EQ(opts->domainKeywords, c.flags);
    EXPECT_EQ(opts->domainList, nullptr);

    // Checked only: no list changes, the NAS keyword still counts.
    ASSERT_TRUE(make(ctCLBackup));
    // Runs on newly made options, so the null lists below cannot be hiding entries left from the
    // applied call.
    callRow(*opts, c.keyword, c.value, 0, OPT_SRC_FILE);
    EXPECT_EQ(opts->domainImageList, nullptr);
    EXPECT_EQ(opts->domainSnapshotList, nullptr);
    EXPECT_EQ(opts->domainNasList, nullptr);
    EXPECT_EQ(opts->domainKeywords, c.flags);
}

INSTANTIATE_TEST_SUITE_P(Table, ListStatements, ::testing::ValuesIn(listCases));

TEST_F(DomainTest, ImageRemovalsTakeOutEarlierNames) {
    EXPECT_EQ(callRow(*opts, "DOMAIN.IMAGE", "/a /b /c", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "DOMAIN.IMAGE", "-/b", 1, OPT_SRC_FILE), 0);
    // With apply 0 the removal is only checked, which is why /c is still listed below.
    EXPECT_EQ(callRow(*opts, "DOMAIN.IMAGE", "-/c", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(names(opts->domainImageList), (Names{"/a", "/c"}));
}

// ---- Virtual mount points -------------------------------------------------------------

TEST_F(DomainTest, VirtualMountPoints) {
    // Both keywords fill virtualMountPointList without duplicates, in order of first mention. Only
    // VIRTUALMOUNTPOINT also puts its names at the front of vmpValueList, so /c from FILESPACE is
    // missing there.
    EXPECT_EQ(callRow(*opts, "VIRTUALMOUNTPOINT", "/a /b", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "FILESPACE", "/c,/a", 1, OPT_SRC_FILE), 0);
    EXPECT_EQ(names(opts->virtualMountPointList), (Names{"/a", "/b", "/c"}));
    EXPECT_EQ(names(opts->vmpValueList), (Names{"/b", "/a"})) << "newest first";

    // A check reads the first name only.
    EXPECT_EQ(callRow(*opts, "VIRTUALMOUNTPOINT", "/x '/open", 0, OPT_SRC_FILE), 0);
    EXPECT_EQ(callRow(*opts, "VIRTUALMOUNTPOINT", "'/open /x", 0, OPT_SRC_FILE), 402);
    EXPECT_EQ(names(opts->vmpValueList), (Names{"/b", "/a"}));
    // Applied, the names before a failure stay.
    EXPECT_EQ(callRow(*opts, "VIRTUALMOUNTPOINT", "/x '/open", 1, OPT_SRC_FILE), 402);
    EXPECT_EQ(names(opts->vmpValueList), (Names{"/x", "/b", "/a"}));
    EXPECT_EQ(callRow(*opts, "FILESPACE", name1025.c_str(), 1, OPT_SRC_FILE), 400);
    EXPECT_EQ(callRow(*opts, "FILESPACE", "", 1, OPT_SRC_FILE), 109);
    // /x comes from the applied statement that ended in 402; the earlier check of the same text
    // added nothing.
    EXPECT_EQ(names(opts->virtualMountPointList), (Names{"/a", "/b", "/c", "/x"}));
}

// ---- AUTOMOUNT against the process table ----------------------------------------------

// In a process namespace of its own no automount daemon runs: no name is
// listed, and message 11106 says why.
TEST_F(DomainTest, WithoutTheAutomounterNoNameIsListed) {
    CB_RUN_IN_CHILD(cbtest::OWN_PROCESSES, [&] {
        std::string dir = cbtest::makeTempDir("cbauto");
        cbtest::MessageCapture messages;
        cbtest::TraceCapture trace(dir, "FS");
        ASSERT_TRUE(trace.ok());
        // The missing daemon leads to a message in the trace, not to a failing statement, so the
        // return code stays 0.
        EXPECT_EQ(callRow(*opts, "AUTOMOUNT", "/net/a /net/b", 1, OPT_SRC_FILE), 0);
        EXPECT_EQ(opts->automountList, nullptr);
        std::string text = trace.text();
        EXPECT_NE(text.find("QRM1106W"), std::string::npos) << text;
        EXPECT_EQ(text.find("/net/b"), std::string::npos) << "the second name is not tried";
        cbtest::removeTree(dir);
    });
}

TEST_F(DomainTest, TheAutomounterIsAskedForEveryName) {
    CB_RUN_IN_CHILD(cbtest::OWN_PROCESSES, [&] {
        std::string dir = cbtest::makeTempDir("cbauto");
        // Only this directory is created; "missing" never exists, so one name can be reached and
        // the other cannot.
        ASSERT_EQ(mkdir((dir + "/mounted").c_str(), 0755), 0);
        // The process has to be running before the applied statement, which looks for the daemon
        // and would otherwise list nothing, as in the test above.
        cbtest::startProcessNamed("automount");
        cbtest::MessageCapture messages;
        cbtest::TraceCapture trace(dir, "FS");
        ASSERT_TRUE(trace.ok());
        std::string value = dir + "/mounted," + dir + "/missing";
        // A check asks nothing and lists nothing.
        EXPECT_EQ(callRow(*opts, "AUTOMOUNT", value.c_str(), 0, OPT_SRC_FILE), 0);
        EXPECT_EQ(opts->automountList, nullptr);
        EXPECT_EQ(callRow(*opts, "AUTOMOUNT", value.c_str(), 1, OPT_SRC_FILE), 0);
        // A name that cannot be reached is reported and listed all the same.
        EXPECT_EQ(names(opts->automountList), (Names{dir + "/mounted", dir + "/missing"}));
        std::string text = trace.text();
        size_t at = text.find("QRM1107W");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_NE(text.find(dir + "/missing'", at), std::string::npos) << text;
        // A second warning would mean that the existing directory was reported too; exactly one is
        // expected, for "missing".
        EXPECT_EQ(text.find("QRM1107W", at + 1), std::string::npos) << text;
        EXPECT_EQ(callRow(*opts, "AUTOMOUNT", "'/open", 1, OPT_SRC_FILE), 402);
        cbtest::removeTree(dir);
    });
}

// ---- Local file systems of a mount table ------------------------------------------------

const char *const mountTable = "/dev/sda1 / ext4 rw 0 0\n"
                               "/dev/sdb1 /data ext4 rw 0 0\n"
                               "/dev/sdc1 /tmp ext4 rw 0 0\n"
                               "/dev/sdd1 /vrm xfs rw 0 0\n"
                               "srv:/export /nfs nfs rw 0 0\n"
                               "/data/sub /bound ext4 rw,bind 0 0\n"
                               "proc /proc proc rw 0 0\n";

TEST_F(DomainTest, ImageAllLocalListsTheLocalFileSystems) {
    CB_RUN_IN_CHILD(cbtest::OWN_MOUNTS, [&] {
        // Replaces the machine's mount table, so the expected names do not depend on where the
        // test runs. Of its entries only / and /data count for ALL-LOCAL; /tmp, /vrm, the NFS
        // mount, the bind mount and proc are left out.
        cbtest::privateMountTable(mountTable);
        EXPECT_EQ(callRow(*opts, "DOMAIN", "/home", 1, OPT_SRC_FILE), 0);
        // Checked only: nothing is listed yet.
        EXPECT_EQ(callRow(*opts, "DOMAIN.IMAGE", "ALL-LOCAL", 0, OPT_SRC_FILE), 0);
        EXPECT_EQ(names(opts->domainList), (Names{"/home"}));
        EXPECT_EQ(callRow(*opts, "DOMAIN.IMAGE", "ALL-LOCAL /img", 1, OPT_SRC_FILE), 0);
        EXPECT_EQ(opts->domainKeywords, 0x01u);
        // ALL-LOCAL in DOMAIN.IMAGE lists the file systems in domainList, behind the named /home,
        // while the image list receives only /img.
        EXPECT_EQ(names(opts->domainList), (Names{"/home", "/", "/data"}));
        EXPECT_EQ(names(opts->domainImageList), (Names{"/img"}));
    });
}

TEST_F(DomainTest, ListingAgainReplacesWhatFollowsTheMarker) {
    CB_RUN_IN_CHILD(cbtest::OWN_MOUNTS, [&] {
        cbtest::privateMountTable(mountTable);
        EXPECT_EQ(callRow(*opts, "DOMAIN", "/home ALL-NFS ALL-LOFS", 1, OPT_SRC_FILE), 0);
        EXPECT_EQ(optGetLocalFS(opts.get()), 0);
        EXPECT_EQ(names(opts->domainList), (Names{"/home", "/nfs", "/bound"}));

        EXPECT_EQ(callRow(*opts, "DOMAIN", "ALL-LOCAL", 1, OPT_SRC_FILE), 0);
        // Asks the next optGetLocalFS call to rebuild the part behind the marker. The call resets
        // the flag, so it has to be set again for another rebuild.
        opts->refreshLocal = 1;
        EXPECT_EQ(optGetLocalFS(opts.get()), 0);
        // The order proves a rebuild: entries now follow the mount table, whereas appending to the
        // old list would have left /nfs and /bound ahead of / and /data. /home, the marker, is
        // untouched.
        EXPECT_EQ(names(opts->domainList), (Names{"/home", "/", "/data", "/nfs", "/bound"}));
        EXPECT_EQ(opts->refreshLocal, 0);
        // Without re-listing nothing is listed twice.
        EXPECT_EQ(optGetLocalFS(opts.get()), 0);
        EXPECT_EQ(names(opts->domainList), (Names{"/home", "/", "/data", "/nfs", "/bound"}));
    });
}

} // namespace
