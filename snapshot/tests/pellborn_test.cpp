// The Pellborn command runner against the argv-logging stand-ins of its
// scripts (testing/pellborn/fake_script.sh) installed in an installation
// directory of the test's own, with credentials from a real password store:
// the argument vectors, the password on standard input only, the reading of
// listing, expose and mount outputs, the temporary files, the mount root
// and the dismount results; and the splits of locations, user ids, volume
// keys and mount-target names.
#include "snapshot/pellborn.h"
#include "snapshot/pellborn_backup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/guarded_memory.h"
#include "messages/trace.h"
#include "options/domain_lists.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "testing/build_paths.h"
#include "testing/scoped_env.h"

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------
// Splits

TEST(PellbornSplit, RepositoryLocations) {
    // The double backslashes are C++ escapes: "\\\\srv\\rep1" is \\srv\rep1 at run time.
    // "srv@CORP" carries its own domain, so the stored DOM is passed over and the repository falls
    // back to REP. The backslash form takes the stored domain. A bare "srv" takes neither: its
    // domain becomes a single blank and domainMissing is set, even though DOM was offered. A
    // backslash form without a repository, and empty text, are refused with 109.
    struct Case {
        const char *location;
        const char *storedDomain;
        int rc;
        const char *server, *domain, *repository;
        bool missing;
    } cases[] = {
        {"srv@CORP", "DOM", 0, "srv", "CORP", "REP", false},
        {"\\\\srv\\rep1", "DOM", 0, "srv", "DOM", "rep1", false},
        {"\\\\srv\\rep1", " ", 0, "srv", " ", "rep1", true},
        {"\\\\srv\\rep1/REP_b2", "DOM", 0, "srv", "DOM", "rep1/REP_b2", false},
        {"srv", "DOM", 0, "srv", " ", "REP", true},
        {"\\\\srv", "DOM", 109, "", "", "", false},
        {"", "DOM", 109, "", "", "", false},
    };
    for (const Case &c : cases) {
        // A fresh zeroed result for each row keeps fields of an earlier split from passing a later
        // one.
        plbLocation_t loc{};
        ASSERT_EQ(c.rc, psPellbornHlpr::splitLocation(c.location, c.storedDomain, &loc))
            << c.location;
        // For a refused location only the return code is checked; what the result holds then is
        // left open.
        if (c.rc != 0)
            continue;
        EXPECT_EQ(c.server, loc.server) << c.location;
        EXPECT_EQ(c.domain, loc.domain) << c.location;
        EXPECT_EQ(c.repository, loc.repository) << c.location;
        EXPECT_EQ(c.missing, loc.domainMissing) << c.location;
    }
}

// Covers the two text helpers the mount path rests on: volumeKey turns a device path into the tail
// of a target name, and searchFile pulls the text after a marker out of a script's output.
TEST(PellbornSplit, VolumeKeysAndTokens) {
    // The leading slash goes, inner slashes and underscores become hyphens, and capitals become
    // small letters: "/dev/mapper/VG0-lv_a" gives "dev-mapper-vg0-lv-a". A path with nothing but
    // its slash gives an empty key, the same as empty text. Since "/" and "_" both turn into "-",
    // two different paths can share a key.
    EXPECT_EQ("dev-sdb1", psPellbornHlpr::volumeKey("/dev/sdb1"));
    EXPECT_EQ("dev-mapper-vg0-lv-a", psPellbornHlpr::volumeKey("/dev/mapper/VG0-lv_a"));
    EXPECT_EQ("", psPellbornHlpr::volumeKey(""));
    EXPECT_EQ("", psPellbornHlpr::volumeKey("/"));

    // The start value differs from both expected results, so a search that reports success without
    // storing anything is noticed. The first search also shows that the line end is not part of
    // the value.
    std::string value = "x";
    EXPECT_TRUE(psPellbornHlpr::searchFile("ISCSI", "snapshot volume path :ISCSI:iqn.t1\n", &value));
    EXPECT_EQ("iqn.t1", value);
    // A marker at the very end of the text still counts as found; the value is then emptied
    // instead of keeping "iqn.t1" from the search before.
    EXPECT_TRUE(psPellbornHlpr::searchFile("ISCSI", "a:ISCSI", &value));
    EXPECT_EQ("", value);
    EXPECT_FALSE(psPellbornHlpr::searchFile("iscsi", "a:ISCSI:b", &value)); // case counts
    // The marker is matched to the blank: three blanks after the message id and one before the
    // colon. With a single blank the same words are not found. A null value pointer is accepted
    // when the caller only needs to know whether the marker is there.
    EXPECT_TRUE(psPellbornHlpr::searchFile(PLB_ALREADY_MOUNTED,
                                           "PLBSC7255E   Already mounted :x", nullptr));
    EXPECT_FALSE(psPellbornHlpr::searchFile(PLB_ALREADY_MOUNTED,
                                            "PLBSC7255E Already mounted:x", nullptr));
}

// A listing line is split at tabs into server, repository, policy, client and volume, and the
// action picks which field is collected. The filters handed in below are policy "Pol1" and client
// "CA"; the rows show that they match without regard to case, while the collected names keep the
// spelling of the line, trimmed of outer blanks.
TEST(PellbornSplit, ListingLines) {
    using V = std::vector<std::string>;
    // In the first volume row, the line with two tabs after "s" shows that a run of tabs is one
    // separator: counted singly, "r" would stand in the policy's place and /dev/sdc1 would be
    // lost. The text after the volume is ignored. The lines for pol2 and for client cb fail a
    // filter, which leaves /dev/sdb1 and /dev/sdc1.
    struct Case {
        plbActionType_t action;
        std::vector<const char *> lines;
        V names;
    } cases[] = {
        // The same policy on three lines, once.
        {PLB_POLICIES, {"s\tr\tPol1\tc1\tv1", "s\tr\tPol1\tc2\tv1", "s\tr\t Pol1 \tc3"}, V{"Pol1"}},
        // SAN_Layout describes no client, in any case.
        {PLB_CLIENTS, {"s\tr\tpol1\tSAN_Layout\tv", "s\tr\tPOL1\tsan_layout", "s\tr\tpol1\t cA \tv"},
         V{"cA"}},
        {PLB_VOLUMES, {"s\tr\tpol1\tSAN_Layout\t/v0", "s\tr\tpol1\tca\t/dev/sdb1", "s\tr\tpol2\tca\t/x",
                       "s\t\tr\tpol1\tcA\t/dev/sdc1\textra", "s\tr\tpol1\tcb\t/y"},
         V{"/dev/sdb1", "/dev/sdc1"}},
        // Whole names: a tail of one already held is a name of its own.
        {PLB_VOLUMES, {"s\tr\tpol1\tca\tAB1", "s\tr\tpol1\tca\tB1", "s\tr\tpol1\tca\tAB1"},
         V{"AB1", "B1"}},
        // A line that ends before the field adds nothing.
        {PLB_VOLUMES, {"s\tr\tpol1\tca", "s\tr", ""}, V{}},
    };
    for (const Case &c : cases) {
        // One vector collects over all lines of a row, because duplicates are found by looking at
        // what it already holds.
        std::vector<std::string> collected;
        int added = 0;
        for (const char *line : c.lines)
            added += psPellbornHlpr::parsePellbornCommandOutputFile(c.action, "Pol1", "CA", line,
                                                                    &collected);
        EXPECT_EQ(c.names, collected);
        // Each call returns how many names it added, so a duplicate, a filtered line or a short
        // line must count as 0. For the policy row the sum is 1 + 0 + 0 = 1.
        EXPECT_EQ(static_cast<int>(c.names.size()), added);
    }
}

// getStagingDirectory builds the mount-target name from the policy and the VM name of an entry.
// The middle of the name is not compared here, only its beginning and the part made from the two
// names.
TEST(PellbornSplit, MountTargetNames) {
    int rc = -1;
    psPellbornHlpr *h = psPellbornHlpr::instance("plbsrv", &rc);
    ASSERT_NE(nullptr, h);
    plbVmEntry_t entry{};
    strcpy(entry.plbPolicyName, "Pol 1");
    strcpy(entry.vmName, "host1");
    ASSERT_EQ(0, h->getStagingDirectory(&entry));
    std::string name = entry.vmMountpointDirString;
    EXPECT_EQ(0u, name.find("zimpellbornplbts"));
    // "Pol 1" becomes "polx1": small letters, with the blank replaced by "x". Between the markers
    // plbpol and plbvol, and followed by "host1", that reads plbpolpolx1plbvolhost1.
    EXPECT_NE(std::string::npos, name.find("plbpolpolx1plbvolhost1"));
    // All three name fields of the entry get the same text, so code reading any one of them sees
    // the same target.
    EXPECT_EQ(name, entry.vmMountpointDirStringfilelevel);
    EXPECT_EQ(name, entry.vmMountpointDirStringFullVm);
    // Longer than the name's buffer: refused, nothing stored.
    plbVmEntry_t big{};
    // memset writes no end mark. The texts end because the entry starts zeroed, which holds as
    // long as both fields are longer than the 200 and 100 bytes filled here.
    memset(big.plbPolicyName, 'p', 200);
    memset(big.vmName, 'v', 100);
    EXPECT_EQ(109, h->getStagingDirectory(&big));
    EXPECT_EQ('\0', big.vmMountpointDirString[0]);
    EXPECT_EQ(109, h->getStagingDirectory(nullptr));
    delete h;
}

// ---------------------------------------------------------------------------
// Against the script stand-ins

class PellbornRun : public ::testing::Test {
protected:
    // Builds a complete private environment for each test: four command names backed by one
    // script, a password directory, a directory for temporary files, and a session that reads its
    // passwords from there. The order matters, since the session is made from options that must
    // already name the password directory, node and server.
    void SetUp() override {
        char tmpl[] = "/tmp/vud_plb_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        fs::create_directories(dir + "/bin");
        fs::create_directories(dir + "/fake");
        fs::create_directories(dir + "/pw");
        fs::create_directories(dir + "/tmp");
        for (const char *name : {"getPellbornSnapshots.sh", "exposePellbornSnapshot.sh",
                                 "iscsiMount.sh", "unMountForZIM.sh"}) {
            // The same script is copied under each command's name; its canned output, result and
            // exit code are kept in files that carry that name, so each command can be given its
            // own answers. The copies are run as programs and therefore need the execute bits.
            std::string to = dir + "/bin/" + name;
            fs::copy_file(vudtest::sourceDir() + "/testing/pellborn/fake_script.sh", to);
            chmod(to.c_str(), 0755);
        }
        // VUD_DIR is given with a closing slash. Both variables have to be set before the first
        // command runs, as the runner finds its scripts through one and the script finds its
        // answers and its log through the other.
        vudDir.emplace("VUD_DIR", (dir + "/bin/").c_str());
        fakeDir.emplace("PLB_FAKE_DIR", (dir + "/fake").c_str());
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        snprintf(opts->passworddir, sizeof opts->passworddir, "%s/pw", dir.c_str());
        snprintf(opts->nodename, sizeof opts->nodename, "NODE1");
        snprintf(opts->servername, sizeof opts->servername, "SRV1");
        opts->passwordaccess = 0;
        s = new_SessionObject(opts, 0);
        ASSERT_NE(nullptr, s);
        int rc = -1;
        h = psPellbornHlpr::instance("plbsrv", &rc);
        ASSERT_NE(nullptr, h);
        // Redirects the output files into the test's own tree, which is what lets tempFilesLeft
        // count them.
        h->tempParent = dir + "/tmp";
        // Only the parent of the mount root is created. The root itself is left to the runner, so
        // that the mount test can check the mode it is made with and the link test can put a
        // symbolic link in its place.
        h->mountRoot = dir + "/mnt/pellborn";
        fs::create_directories(dir + "/mnt");
    }
    // Releases in the reverse order of SetUp: runner, session, then the options the session was
    // made from. The environment overrides are members of the fixture, so they stay in force until
    // after this method has returned.
    void TearDown() override {
        delete h;
        delete_SessionObject(s);
        delete opts;
        fs::remove_all(dir);
    }
    // The entry is stored under "PLBSRV" while the runner is created for "plbsrv"; the tests
    // depend on the lookup bridging that difference. The user text may carry a domain in front of
    // a colon. Storing again replaces the earlier entry. A failed ASSERT here ends this helper
    // only, not the test that called it.
    void store(const char *user, const char *password) {
        ASSERT_EQ(0, pswdFSetOtherPswd(s, "PLBSRV", user, password, PSWD_TYPE_PELLBORN));
    }
    // Sets what a script will print and how it will exit. Output and exit code are rewritten on
    // every call, so they return to the defaults when left out. The .rc file is written only when
    // a text is given; a null rc leaves one from an earlier call in place.
    void answer(const std::string &script, const std::string &out, const char *rc = nullptr,
                int exitCode = 0) {
        std::ofstream(dir + "/fake/" + script + ".out") << out;
        if (rc != nullptr)
            std::ofstream(dir + "/fake/" + script + ".rc") << rc;
        std::ofstream(dir + "/fake/" + script + ".exit") << exitCode;
    }
    // The logged calls: script name, arguments, the line read on standard
    // input ("" when none was asked for).
    struct Call {
        std::string script;
        std::vector<std::string> args;
        std::string stdinLine;
    };
    // Rebuilds the calls from the script's log. A line "== name" opens a call, and what follows
    // belongs to it until the next such line. The log grows over the whole test, so indexes count
    // from the test's start unless the file is removed. With no log file the result is empty,
    // which is how "no script ran" shows.
    std::vector<Call> calls() {
        std::vector<Call> out;
        std::ifstream in(dir + "/fake/calls");
        std::string line;
        while (std::getline(in, line)) {
            // rfind with position 0 is a test for a prefix. For "stdin [secret]", 14 characters
            // long, the first 7 are dropped and 14 - 8 = 6 are kept, giving "secret". An argument
            // line loses one character at each end, so an empty argument still arrives as an empty
            // string in its place.
            if (line.rfind("== ", 0) == 0)
                out.push_back({line.substr(3), {}, ""});
            else if (!out.empty() && line.rfind("stdin [", 0) == 0)
                out.back().stdinLine = line.substr(7, line.size() - 8);
            else if (!out.empty() && line.size() >= 2)
                out.back().args.push_back(line.substr(1, line.size() - 2));
        }
        return out;
    }
    // The files left in the private output directory.
    size_t tempFilesLeft() {
        // Directories are not counted: the private output directory may outlive a call, and only
        // files left inside it matter.
        size_t n = 0;
        for (const auto &d : fs::recursive_directory_iterator(dir + "/tmp"))
            if (d.is_regular_file())
                ++n;
        return n;
    }
    // The name of the output file is not known in advance, so tests take it from the logged call
    // and put it into the expected vector. The bound i + 1 < size keeps the read inside the vector
    // and also holds for an empty one, where size - 1 would wrap around.
    std::string outputArg(const Call &c) {
        for (size_t i = 0; i + 1 < c.args.size(); ++i)
            if (c.args[i] == "-o")
                return c.args[i + 1];
        return "";
    }

    std::string dir;
    // Held as optional because the values depend on a directory whose name is known only once
    // SetUp has made it.
    std::optional<vudtest::ScopedEnv> vudDir, fakeDir;
    clientOptions *opts = nullptr;
    Sess_o *s = nullptr;
    psPellbornHlpr *h = nullptr;
};

TEST_F(PellbornRun, CredentialsAndTheirDomain) {
    std::string domain, user;
    char pw[PLB_PASSWORD_SIZE];
    // Nothing has been stored yet in this test's fresh password directory, so the lookup is
    // refused with 109.
    EXPECT_EQ(109, h->getPellbornCredentials(s, &domain, &user, pw));
    // The user text is cut at the colon and both halves are trimmed, which gives "DOM" and "jdoe".
    store("DOM : jdoe", "pw1");
    ASSERT_EQ(0, h->getPellbornCredentials(s, &domain, &user, pw));
    EXPECT_EQ("DOM", domain);
    EXPECT_EQ("jdoe", user);
    EXPECT_STREQ("pw1", pw);
    store("jdoe", "pw2");
    ASSERT_EQ(0, h->getPellbornCredentials(s, &domain, &user, pw));
    // Without a colon the domain is a single blank, not empty text. That is the same mark
    // splitLocation takes as its stored domain to report a missing one.
    EXPECT_EQ(" ", domain);
    EXPECT_EQ("jdoe", user);
}

// The password holds a blank, a semicolon and a command substitution. If the command went through
// a shell they would be split or run; here they have to reach standard input unchanged and appear
// in none of the arguments.
TEST_F(PellbornRun, AListingRunsAsAnArgumentVectorWithThePasswordOnStandardInput) {
    store("CORP:jdoe", "pa ss;$(x)");
    answer("getPellbornSnapshots.sh",
           "plbsrv\tREP\tGold\tclient1\t/dev/sdb1\n"
           "plbsrv\tREP\tGold\tSAN_Layout\t/dev/sdz\n"
           "plbsrv\tREP\tSilver\tclient2\t/dev/sdc1\n"
           "plbsrv\tREP\tGold\tclient3\t/dev/sdd1\n");
    char **names = nullptr;
    int count = -1;
    // The location names no domain, so CORP comes from the stored user text. Policies are returned
    // once each in the order first met: Gold stands on three lines and Silver on one, hence two
    // names.
    ASSERT_EQ(0, h->getPellbornInformation(s, PLB_POLICIES, &names, &count, "\\\\repo1\\rep9",
                                           nullptr, nullptr));
    ASSERT_EQ(2, count);
    EXPECT_STREQ("Gold", names[0]);
    EXPECT_STREQ("Silver", names[1]);
    // The caller owns the returned array and gives it back together with its count.
    plbFreeNames(names, count);

    auto c = calls();
    ASSERT_EQ(1u, c.size());
    EXPECT_EQ("getPellbornSnapshots.sh", c[0].script);
    // Server and domain travel as one argument with two blanks between them here, while the expose
    // command checked in the mount test uses a single blank. The comparison is exact, so the two
    // forms cannot be merged without changing these vectors.
    std::vector<std::string> expected = {"-i", "plbsrv", "-u", "jdoe", "-p", "-", "-Z",
                                         "repo1  CORP", "-Q", "rep9", "-o", outputArg(c[0])};
    EXPECT_EQ(expected, c[0].args);
    EXPECT_EQ("pa ss;$(x)", c[0].stdinLine);
    for (const std::string &a : c[0].args)
        EXPECT_EQ(std::string::npos, a.find("pa ss")) << a;
    // find returning 0 means the path begins with that text: the file lies below the redirected
    // parent and its name starts with RepositoryInfo.
    EXPECT_EQ(0u, outputArg(c[0]).find(dir + "/tmp/RepositoryInfo"));
    EXPECT_EQ(0u, tempFilesLeft());
    struct stat st;
    // The directory is still there after the call although its file is gone, so its mode can be
    // read. The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0700.
    ASSERT_EQ(0, stat(fs::path(outputArg(c[0])).parent_path().c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    // Volumes of one client: the filters apply without regard to case.
    names = nullptr;
    // The same canned listing is used again. "gold" and "CLIENT1" leave only the first line,
    // because client3 fails the client filter and SAN_Layout is not that client either.
    ASSERT_EQ(0, h->getPellbornInformation(s, PLB_VOLUMES, &names, &count, "repo1@CORP", "gold",
                                           "CLIENT1"));
    ASSERT_EQ(1, count);
    EXPECT_STREQ("/dev/sdb1", names[0]);
    plbFreeNames(names, count);
}

// The location alone decides between the two results: the stored user has no domain, so "repo1"
// leaves none at all and returns PLB_RC_NO_DOMAIN, while "repo1@CORP" supplies one and returns -1.
// The 50 in the script's result file is not what the caller gets.
TEST_F(PellbornRun, AnEmptyListingTellsWhetherTheDomainIsMissing) {
    store("jdoe", "pw");
    answer("getPellbornSnapshots.sh", "", "50 no repository\n");
    char **names = nullptr;
    int count = -1;
    EXPECT_EQ(PLB_RC_NO_DOMAIN,
              h->getPellbornInformation(s, PLB_POLICIES, &names, &count, "repo1", nullptr, nullptr));
    EXPECT_EQ(0, count);
    EXPECT_EQ(-1, h->getPellbornInformation(s, PLB_POLICIES, &names, &count, "repo1@CORP",
                                            nullptr, nullptr));
    EXPECT_EQ(nullptr, names);
    EXPECT_EQ(0u, tempFilesLeft());
    // A backslash location without a repository is refused with 109, the same code splitLocation
    // gives for it.
    EXPECT_EQ(109, h->getPellbornInformation(s, PLB_POLICIES, &names, &count, "\\\\repo1", nullptr,
                                             nullptr));
    // An empty stored password is refused as well, even with a complete location.
    store("jdoe", "");
    EXPECT_EQ(109, h->getPellbornInformation(s, PLB_POLICIES, &names, &count, "repo1@CORP",
                                             nullptr, nullptr));
}

// Follows one volume from expose through mount to dismount. The expose output supplies the iSCSI
// target, the mount output supplies the mount point, and both are recorded in the entry together
// with the credentials, which the dismount later reads from there.
TEST_F(PellbornRun, AMountExposesMountsAndRecordsTheVolume) {
    store("CORP:jdoe", "secret");
    // Two lines name a target and the later one wins. Its line ends in a carriage return and a
    // line feed, and neither may end up in the target handed to the mount script.
    answer("exposePellbornSnapshot.sh",
           "PLBSC0001I starting\n"
           "snapshot volume path :ISCSI:iqn.2026-01.test.old\n"
           "snapshot volume path :ISCSI:iqn.2026-01.test.vol1\r\n");
    std::string mountPoint = dir + "/mnt/pellborn/vol1";
    answer("iscsiMount.sh", "Mounted [iqn.2026-01.test.vol1] on [" + mountPoint + "] done\n");
    // Allocated with the library's allocator because dsLinuxVMEntryFreeEnum releases the entry at
    // the end of the test.
    plbVmEntry_t *entry = static_cast<plbVmEntry_t *>(VUD_CALLOC(1, sizeof(plbVmEntry_t)));
    // A writable array, since the runner replaces the blank in the client name in place. The
    // changed name is also what the expose command gets after -S.
    char client[] = "host one.example.test";
    ASSERT_EQ(0, h->executePLBMountVolume(s, entry, "repo1@CORP", "Gold", client, "/dev/sdb1",
                                          PLB_MOUNT, "zimtarget"));
    EXPECT_STREQ("host_one.example.test", client);
    auto c = calls();
    ASSERT_EQ(2u, c.size());
    // The value after -t is the given prefix followed by the volume's key: "zimtarget" and
    // "dev-sdb1". The repository is the default REP, as the location names none.
    std::vector<std::string> expose = {
        "-i", "plbsrv", "-u", "jdoe", "-p", "-", "-t", "zimtargetdev-sdb1", "-P", "Gold", "-A",
        "last snapshot", "-V", "/dev/sdb1", "-S", "host_one.example.test", "-Z", "repo1 CORP",
        "-Q", "REP", "-o", outputArg(c[0])};
    EXPECT_EQ("exposePellbornSnapshot.sh", c[0].script);
    EXPECT_EQ(expose, c[0].args);
    EXPECT_EQ("secret", c[0].stdinLine);
    // The mount script gets the target found by the expose step and the mount root, but neither
    // user nor password, so nothing is written to its standard input.
    std::vector<std::string> mount = {"-i", "plbsrv", "-t", "iqn.2026-01.test.vol1", "-m",
                                      dir + "/mnt/pellborn", "-o", outputArg(c[1])};
    EXPECT_EQ("iscsiMount.sh", c[1].script);
    EXPECT_EQ(mount, c[1].args);
    EXPECT_EQ("", c[1].stdinLine);
    EXPECT_EQ(0u, tempFilesLeft());

    struct stat st;
    // lstat does not follow links, so a symbolic link in this place would fail the directory
    // check.
    ASSERT_EQ(0, lstat(h->mountRoot.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);

    ASSERT_NE(nullptr, entry->vmFSListP);
    ASSERT_EQ(1u, entry->vmFSListP->GetNumItems(entry->vmFSListP));
    auto *fsEntry = static_cast<plbFsEntry_t *>(
        entry->vmFSListP->GetData(entry->vmFSListP, entry->vmFSListP->GetItemAt(entry->vmFSListP, 0)));
    EXPECT_STREQ("/dev/sdb1", fsEntry->fsName);
    EXPECT_STREQ("/dev/sdb1", fsEntry->fsZimFS);
    EXPECT_EQ(mountPoint, fsEntry->fsAccess);
    EXPECT_STREQ("iqn.2026-01.test.vol1", fsEntry->iscsiTarget);
    // The node name is the client name after its blank was replaced, cut at the first dot: "host
    // one.example.test" becomes "host_one".
    EXPECT_STREQ("host_one", entry->zimNodeName);
    EXPECT_STREQ("jdoe", entry->plbUserId);
    EXPECT_STREQ("secret", entry->plbPassword);

    // The dismount by target hands the kept password on standard input and
    // reports the runner's own result.
    std::ofstream(dir + "/fake/unMountForZIM.sh.exit") << 3;
    EXPECT_EQ(3, h->disMountPlbVolume(entry, fsEntry->iscsiTarget));
    c = calls();
    // The log was not cleared after the mount, so the dismount is the third call. Its vector has
    // no -o: the result comes from the exit code, 3 here.
    ASSERT_EQ(3u, c.size());
    std::vector<std::string> unmount = {"-i", "plbsrv", "-u", "jdoe", "-p", "-", "-t",
                                        "iqn.2026-01.test.vol1"};
    EXPECT_EQ(unmount, c[2].args);
    EXPECT_EQ("secret", c[2].stdinLine);
    std::ofstream(dir + "/fake/unMountForZIM.sh.exit") << 0;
    EXPECT_EQ(0, h->disMountPlbVolume(entry, fsEntry->iscsiTarget));
    EXPECT_EQ(113, h->disMountPlbVolume(entry, ""));
    dsLinuxVMEntryFreeEnum(entry);
}

// Each row changes one thing in an otherwise complete exchange. The expected number of scripts
// tells where the exchange stopped: 1 means the mount script was not started, 2 means the mount
// ran and its output was turned down.
TEST_F(PellbornRun, ExposeAndMountOutputsThatDoNotServe) {
    store("CORP:jdoe", "secret");
    struct Case {
        const char *location;
        std::string expose;
        std::string mount;
        int exposeExit;
        int rc;
        size_t scripts;
    } cases[] = {
        // Mounted already, even with a target named.
        {"repo1@CORP",
         "snapshot volume path :ISCSI:iqn.t1\nPLBSC7255E   Already mounted :vol\n", "", 0,
         PLB_RC_ALREADY_MOUNTED, 1},
        // No target: 131 with a domain, 6323 without.
        {"repo1@CORP", "nothing here\n", "", 0, 131, 1},
        {"repo1", "nothing here\n", "", 0, PLB_RC_NO_DOMAIN, 1},
        // The expose script's own failure.
        {"repo1@CORP", "", "", 7, 7, 1},
        // A target that could be taken for options or a path.
        {"repo1@CORP", "snapshot volume path :ISCSI:-x/../y\n", "", 0, 131, 1},
        // No closing "]" after the mount point.
        {"repo1@CORP", "snapshot volume path :ISCSI:iqn.t1\n",
         "Mounted [iqn.t1] on [" + dir + "/mnt/pellborn/v\n", 0, 131, 2},
        // A mount point outside the mount root.
        {"repo1@CORP", "snapshot volume path :ISCSI:iqn.t1\n",
         "Mounted [iqn.t1] on [" + dir + "/mnt/pellborn/../../etc]\n", 0, 131, 2},
    };
    for (const Case &k : cases) {
        // Clearing the log makes the count of calls belong to this row alone.
        fs::remove(dir + "/fake/calls");
        // Both scripts also leave 46 in their result files, yet no row expects it: an exit code
        // such as 7 is returned as it is, and unusable output is reported by the runner's own
        // codes. The mount point in the last row starts with the mount root as text, but its two
        // ".." steps lead to the etc directory directly under the test's directory.
        answer("exposePellbornSnapshot.sh", k.expose, "46\n", k.exposeExit);
        answer("iscsiMount.sh", k.mount, "46\n");
        // This entry lives on the stack, so only the list hanging from it is released. The list
        // may be absent or empty after a failure, but it must hold no volume.
        plbVmEntry_t entry{};
        char client[] = "c1";
        EXPECT_EQ(k.rc, h->executePLBMountVolume(s, &entry, k.location, "Gold", client, "/dev/sdb1",
                                                 PLB_MOUNT, "t"))
            << k.expose << " / " << k.mount;
        EXPECT_EQ(k.scripts, calls().size()) << k.expose;
        EXPECT_EQ(0u, tempFilesLeft()) << k.expose;
        if (entry.vmFSListP != nullptr) {
            EXPECT_EQ(0u, entry.vmFSListP->GetNumItems(entry.vmFSListP));
            delete_LinkedList(entry.vmFSListP);
        }
    }
    plbVmEntry_t entry{};
    char client[] = "c1";
    // An empty policy, an empty volume, a null location and an operation value of 1 are each
    // refused with 113.
    EXPECT_EQ(113, h->executePLBMountVolume(s, &entry, "repo1@CORP", "", client, "/v", PLB_MOUNT, "t"));
    EXPECT_EQ(113, h->executePLBMountVolume(s, &entry, "repo1@CORP", "Gold", client, "", PLB_MOUNT, "t"));
    EXPECT_EQ(113, h->executePLBMountVolume(s, &entry, nullptr, "Gold", client, "/v", PLB_MOUNT, "t"));
    EXPECT_EQ(113, h->executePLBMountVolume(s, &entry, "repo1@CORP", "Gold", client, "/v",
                                            static_cast<plbMountOperationType_t>(1), "t"));
    if (entry.vmFSListP != nullptr)
        delete_LinkedList(entry.vmFSListP);
}

TEST_F(PellbornRun, TheMountRootMustNotBeASymbolicLink) {
    store("CORP:jdoe", "secret");
    fs::create_directories(dir + "/elsewhere");
    // The link is in place before the call, and it leads to a real directory, so following it
    // would work. Both canned outputs are of the kind that succeeds elsewhere, which leaves the
    // link as the reason for 131.
    fs::create_directory_symlink(dir + "/elsewhere", h->mountRoot);
    answer("exposePellbornSnapshot.sh", "snapshot volume path :ISCSI:iqn.t1\n");
    answer("iscsiMount.sh", "Mounted [iqn.t1] on [" + h->mountRoot + "/v]\n");
    plbVmEntry_t entry{};
    char client[] = "c1";
    EXPECT_EQ(131, h->executePLBMountVolume(s, &entry, "repo1@CORP", "Gold", client, "/dev/sdb1",
                                            PLB_MOUNT, "t"));
    EXPECT_EQ(1u, calls().size()); // the mount script never ran
    EXPECT_EQ(0u, tempFilesLeft());
    if (entry.vmFSListP != nullptr)
        delete_LinkedList(entry.vmFSListP);
}

TEST_F(PellbornRun, ADismountByMountPointAndTheVerboseFlag) {
    // The flag is a global shared by all tests in this program, so it is set back right after the
    // call. While it is set, "-v" goes in front of all other arguments.
    TEST_PELLBORN_SHELL.set = 1;
    std::ofstream(dir + "/fake/iscsiMount.sh.exit") << 4;
    // A dismount by mount point runs the mount script with -u at the end, and the vector carries
    // no credentials. The script's exit code 4 is the result.
    EXPECT_EQ(4, h->disMountPlbVolume((dir + "/mnt/pellborn/v").c_str()));
    TEST_PELLBORN_SHELL.set = 0;
    auto c = calls();
    ASSERT_EQ(1u, c.size());
    std::vector<std::string> expected = {"-v", "-i", "plbsrv", "-t", dir + "/mnt/pellborn/v", "-u"};
    EXPECT_EQ(expected, c[0].args);
    EXPECT_EQ(113, h->disMountPlbVolume(static_cast<const char *>(nullptr)));
}

// An address is a node name of its own; a host name is cut at its first dot.
TEST_F(PellbornRun, NodeNameOfAnAddressIsNotCut) {
    store("CORP:jdoe", "secret");
    for (auto [given, node] : {std::pair<const char *, const char *>{"10.1.2.3", "10.1.2.3"},
                               {"fe80::1", "fe80::1"}, {"vm7.lab", "vm7"}}) {
        fs::remove(dir + "/fake/calls");
        answer("exposePellbornSnapshot.sh", "snapshot volume path :ISCSI:iqn.t1\n");
        answer("iscsiMount.sh", "x [iqn.t1] y [" + h->mountRoot + "/v]\n");
        plbVmEntry_t entry{};
        // The runner may edit the client name in place, so it gets a writable copy and not the
        // literal.
        std::string buf = given;
        ASSERT_EQ(0, h->executePLBMountVolume(s, &entry, "repo1@CORP", "Gold", &buf[0], "/dev/sdb1",
                                              PLB_MOUNT, "t"));
        EXPECT_STREQ(node, entry.zimNodeName);
        // The entry is on the stack, so its list and, if one was made, its domain list are
        // released one by one.
        delete_LinkedList(entry.vmFSListP);
        if (entry.vmDomainList != nullptr)
            optFreeDomainList(entry.vmDomainList);
    }
}

// ---------------------------------------------------------------------------
// The repository backup around the runner

TEST(PellbornOptions, ValueLists) {
    // The vector is reused on purpose: each call has to replace its content, as the last one shows
    // by leaving it empty. Empty items between or after commas are dropped, and outer blanks are
    // trimmed while those inside "Gold policy" stay.
    std::vector<std::string> v;
    EXPECT_EQ(0, plbParseInputPlbObject("a,,b", &v));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), v);
    EXPECT_EQ(0, plbParseInputPlbObject("  Gold policy , Silver ,", &v));
    EXPECT_EQ((std::vector<std::string>{"Gold policy", "Silver"}), v);
    EXPECT_EQ(0, plbParseInputPlbObject("1,2,3,4,5,6,7,8,9,10", &v));
    EXPECT_EQ(10u, v.size());
    // Ten values are the limit. An eleventh gives 2, and the first ten remain in the vector.
    EXPECT_EQ(2, plbParseInputPlbObject("1,2,3,4,5,6,7,8,9,10,11", &v));
    EXPECT_EQ(10u, v.size());
    EXPECT_EQ(0, plbParseInputPlbObject("", &v));
    EXPECT_TRUE(v.empty());
}

class PellbornBackup : public PellbornRun {
protected:
    // The backup functions are given a context and not the fixture's runner, so the redirected
    // mount root and temporary directory have to be passed on here for their scripts to work
    // inside the test's tree.
    plbContext context() {
        plbContext c;
        c.mountRoot = h->mountRoot;
        c.tempParent = h->tempParent;
        return c;
    }
    // Reduces the messages to their numbers in the order they were raised, since the tests compare
    // the order too.
    std::vector<unsigned> numbers(const plbContext &c) {
        std::vector<unsigned> out;
        for (const plbMessage &m : c.messages)
            out.push_back(m.number);
        return out;
    }
};

TEST_F(PellbornBackup, InitChecksTheOptionsInTheirOrder) {
    store("CORP:jdoe", "secret");
    std::string ten = "p1,p2,p3,p4,p5,p6,p7,p8,p9,p10";
    // The rows show which check speaks first. With neither policy nor server both are reported
    // before the function gives up, hence 9280 twice. A volume needs a client (7939), several
    // policies exclude a client, and several clients exclude a volume (both 7943). Eleven policies
    // give 7942, ten are accepted. The last row passes all these checks and fails with 7919, as no
    // password is stored for that server.
    struct Case {
        plbOptions o;
        int rc;
        std::vector<unsigned> messages;
        std::string firstInsert;
    } cases[] = {
        {{"", "", "", "", "repo", ""}, 109, {9280, 9280}, "PLBPolicyName"},
        {{"Gold", "", "", "", "repo", ""}, 109, {9280}, "PLBServer"},
        {{"Gold", "plbsrv", "", "/v1", "repo", ""}, 109, {7939}, ""},
        {{ten + ",p11", "plbsrv", "", "", "repo", ""}, 109, {7942}, "PLBPolicyName"},
        {{"a,b", "plbsrv", "c", "", "repo", ""}, 109, {7943}, "PLBClientName"},
        {{"a", "plbsrv", "c,d", "v", "repo", ""}, 109, {7943}, "PLBVolumeName"},
        {{"a,b", "plbsrv", "", "", "", ""}, 109, {9280}, "PLBReposLocation"},
        {{ten, "plbsrv", "", "", "repo@CORP", "b1"}, 0, {}, ""},
        {{"Gold", "otherserver", "", "", "repo", ""}, 109, {7919}, "otherserver"},
    };
    for (const Case &c : cases) {
        plbContext ctx = context();
        std::vector<std::string> policies, clients, volumes;
        std::string location;
        EXPECT_EQ(c.rc, plbBackupInit(s, c.o, &ctx, &policies, &clients, &volumes, &location))
            << c.o.policyName << "|" << c.o.server;
        EXPECT_EQ(c.messages, numbers(ctx)) << c.o.policyName << "|" << c.o.server;
        // The insert is compared only when the row names one and a message with inserts exists, so
        // a missing message shows as a failed comparison above and not as a read past the end.
        if (!c.firstInsert.empty() && !ctx.messages.empty() && !ctx.messages[0].inserts.empty()) {
            EXPECT_EQ(c.firstInsert, ctx.messages[0].inserts[0]);
        }
        if (c.rc == 0) {
            // The suffix "b1" turns into the repository name REP_b1, joined to the given location
            // by a slash. That is a form splitLocation does not have among its rows in the first
            // test, where the slash follows a repository.
            EXPECT_EQ("repo@CORP/REP_b1", location);
            EXPECT_EQ(10u, policies.size());
        }
    }
}

TEST_F(PellbornBackup, OneEntryPerClientWithItsVolumesMountedAndDismounted) {
    store("CORP:jdoe", "secret");
    answer("getPellbornSnapshots.sh", "plbsrv\tREP\tGold\thostA.corp[NODE1]\t/dev/sdb1\n"
                                      "plbsrv\tREP\tGold\t10.0.0.5\t/dev/sdc1\n"
                                      "plbsrv\tREP\tGold\t10.0.0.5\t/dev/sdd1\n");
    answer("exposePellbornSnapshot.sh", "snapshot volume path :ISCSI:iqn.t1\n");
    answer("iscsiMount.sh", "Mounted [iqn.t1] on [" + h->mountRoot + "/v]\n");
    plbOptions o{"Gold", "plbsrv", "", "", "repo@CORP", ""};
    plbContext ctx = context();
    LinkedList_t *list = nullptr;
    std::string location = "repo@CORP";
    int counter = 0;
    // Empty client and volume lists mean no filter, so every volume listed for Gold is mounted.
    // The counter ends at 1, although there are two entries and three volumes.
    ASSERT_EQ(0, plbGetPLBClientList(s, o, &ctx, &list, {"Gold"}, {}, {}, &location, &counter));
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1, counter);
    ASSERT_EQ(2u, list->GetNumItems(list));
    auto *a = static_cast<plbVmEntry_t *>(list->GetData(list, list->GetItemAt(list, 0)));
    auto *b = static_cast<plbVmEntry_t *>(list->GetData(list, list->GetItemAt(list, 1)));
    EXPECT_STREQ("hostA.corp", a->hostAddress);
    EXPECT_STREQ("NODE1", a->zimNodeName);
    EXPECT_STREQ("hostA", a->vmName);
    EXPECT_STREQ("10.0.0.5", b->vmName);
    EXPECT_STREQ("10.0.0.5", b->zimNodeName); // an address is never cut
    EXPECT_EQ(1u, a->vmFSListP->GetNumItems(a->vmFSListP));
    EXPECT_EQ(2u, b->vmFSListP->GetNumItems(b->vmFSListP));
    // A new entry carries -1 as its final result, so it cannot be mistaken for one that has ended
    // well.
    EXPECT_EQ(0, a->vmFinalRC + 1);
    EXPECT_EQ((std::vector<unsigned>{7922, 7922, 7922}), numbers(ctx));
    // Each mount's target name starts with the entry's mount-target name.
    std::string target;
    // The loop has no break, so target ends up with the name from the last expose call, which is
    // the one compared below.
    for (const Call &c : calls())
        if (c.script == "exposePellbornSnapshot.sh")
            for (size_t i = 0; i + 1 < c.args.size(); ++i)
                if (c.args[i] == "-t")
                    target = c.args[i + 1];
    EXPECT_EQ(0u, target.find("zimpellbornplbts"));

    // The dismount of b: its first volume fails, the second still goes.
    auto *fs1 = static_cast<plbFsEntry_t *>(b->vmFSListP->GetData(b->vmFSListP, b->vmFSListP->GetItemAt(b->vmFSListP, 0)));
    auto *fs2 = static_cast<plbFsEntry_t *>(b->vmFSListP->GetData(b->vmFSListP, b->vmFSListP->GetItemAt(b->vmFSListP, 1)));
    // The canned expose output gave all volumes the same target iqn.t1. Distinct names let the
    // script fail for one and succeed for the other, through an exit file that carries the target
    // in its name.
    strcpy(fs1->iscsiTarget, "iqn.bad");
    strcpy(fs2->iscsiTarget, "iqn.good");
    std::ofstream(dir + "/fake/unMountForZIM.sh.exit.iqn.bad") << 5;
    fs::remove(dir + "/fake/calls");
    plbContext end = context();
    EXPECT_EQ(-1, plbEndOffloadMount(o, &end, b));
    // Each volume raises 7935, and the failed one adds 7938 directly after its own. The second
    // 7935 therefore proves that the loop went on, while the overall result is still -1.
    EXPECT_EQ((std::vector<unsigned>{7935, 7938, 7935}), numbers(end));
    auto c = calls();
    ASSERT_EQ(2u, c.size());
    EXPECT_EQ("iqn.good", c[1].args.back());
    // Entry a still has iqn.t1 as its target, for which no exit file was written, so its dismount
    // succeeds.
    EXPECT_EQ(0, plbEndOffloadMount(o, &end, a));
    // The cast picks the overload that takes a mount point; a plain nullptr would fit the entry
    // pointer just as well.
    EXPECT_EQ(-1, plbEndOffloadMount(o, &end, static_cast<const char *>(nullptr)));
    delete_LinkedList(list);
}

TEST_F(PellbornBackup, VolumesAndClientsTheRepositoryLacks) {
    store("CORP:jdoe", "secret");
    answer("getPellbornSnapshots.sh", "plbsrv\tREP\tGold\tc1\t/dev/sdb1\n");
    answer("exposePellbornSnapshot.sh", "PLBSC7255E   Already mounted :x\n");
    plbOptions o{"Gold", "plbsrv", "c1", "", "repo@CORP", ""};
    // 7936 reports what the repository lacks, and 7937 follows when a known client ends up without
    // a volume. The last row shows that 7922 is raised before the outcome of the mount is known:
    // it comes first, then 7908 with the reason. "C1" finds "c1", so this comparison too ignores
    // case.
    struct Case {
        std::vector<std::string> clients, volumes;
        std::vector<unsigned> messages;
    } cases[] = {
        // The given volume is not there: no entry.
        {{"c1"}, {"/dev/nosuch"}, {7936, 7937}},
        // A client that is not there.
        {{"c9"}, {}, {7936}},
        // Mounted already: reported with its reason, not counted.
        {{"C1"}, {}, {7922, 7908, 7937}},
    };
    for (const Case &k : cases) {
        plbContext ctx = context();
        LinkedList_t *list = nullptr;
        std::string location = "repo@CORP";
        int counter = 0;
        // None of the rows is an error for the call as a whole: it returns 0 with a list that
        // exists but is empty, and the caller has to look at the list or the messages.
        ASSERT_EQ(0, plbGetPLBClientList(s, o, &ctx, &list, {"Gold"}, k.clients, k.volumes,
                                         &location, &counter));
        EXPECT_EQ(k.messages, numbers(ctx));
        EXPECT_EQ(0u, list->GetNumItems(list));
        EXPECT_EQ(0, counter);
        delete_LinkedList(list);
    }
    EXPECT_EQ(0u, tempFilesLeft());
}

} // namespace
