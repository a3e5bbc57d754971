// libMirelda on a node (testing/managed_fs_pair.h): two loop-mounted ext4
// images in a private mount namespace stand for the node's cluster file
// systems under a DMAPI broker of the build at the node's default socket;
// the library runs the built administration command, the built reconcile
// and a recording stand-in of the automigration command from an
// installation directory of the test's.
// What the library answers is checked against the files it stands on
// (hsmfsconfig.xml read with Python's xml.etree, statvfs with Python's
// os.statvfs, progress records written with Python's struct) and against
// what the administration command reports.  Skips with a message where the
// kernel gives no pre-content events.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulation/mirelda/mirelda.h"
#include "hsm/common/hsm_fs_entry.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/managed_fs_pair.h"
#include "testing/mirelda_hooks/mirelda_hooks.h"

namespace {

namespace fs = std::filesystem;

// SetUp hands this variable's value to ManagedFsPair::setUp as the node's base. While it is unset
// no node is made, and every MireldaNode test body goes to rerun instead of running its checks.
const char kInner[] = "VUD_MIRELDA_NODE_INNER";

void writeFile(const std::string &path, const std::string &data) {
    vudtest::ManagedFsPair::writeFile(path, data);
}

// Waits up to 60 seconds for the child, then kills it and reports code -1 with whatever text had
// come by then. The callers in this file pass no code, so a Python snippet that fails shows up as
// missing names in the parsed map.
std::string run(const std::vector<std::string> &argv, int *code = nullptr) {
    vudtest::KernelChild child;
    child.start(argv);
    if (!child.waitMs(60000)) {
        child.kill9();
        if (code != nullptr)
            *code = -1;
        return child.text;
    }
    if (code != nullptr)
        *code = child.code();
    return child.text;
}

// name=value lines of a Python snippet's output.
std::map<std::string, std::string> pairs(const std::string &text) {
    std::map<std::string, std::string> m;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Cuts at the first '=', so a value may itself hold one, and "SErver=" gives an empty
        // value. Lines without '=' are skipped, and a repeated name keeps its last value.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
}

// The configuration file's values with the file defaults for missing
// elements, as the library's getters name them.
std::map<std::string, std::string> configFile(const std::string &mnt) {
    // The dictionary starts with the defaults and an element found anywhere in the tree overwrites
    // its entry; tags match by exact case. An element that is present but empty gives "" and not
    // the default, so SPOwnernode missing reads as "0" while SPOwnernode empty reads as "".
    const char *py =
        "import sys, xml.etree.ElementTree as ET\n"
        "d = {'HThreshold':'90','Lthreshold':'80','Pmpercentage':'-1','Agefactor':'1',"
        "'SIzefactor':'1','STubsize':'-1','Quota':'-1','Maxcandidates':'100','SErver':'',"
        "'SPPreferrednode':'0','SPOwnernode':'0'}\n"
        "for e in ET.parse(sys.argv[1]).getroot().iter():\n"
        "    if e.tag in d: d[e.tag] = (e.text or '').strip()\n"
        "for k in sorted(d): print(k + '=' + d[k])\n";
    return pairs(run({"python3", "-c", py, mnt + "/.Tarnwell/hsmfsconfig.xml"}));
}

// Turns the getters' answers into the same names and text forms that configFile returns, so that
// one map comparison covers all eleven values. A setting added to one of the two must be added to
// the other, or the maps will differ.
std::map<std::string, std::string> fromLibrary(const HsmMfsConfiguration &c) {
    // The library may give an empty text for a node; it counts as "0", which is what configFile
    // gives when the element is missing.
    auto node = [](const std::string &n) { return n.empty() ? std::string("0") : n; };
    return {{"HThreshold", std::to_string(c.getHighThreshold())},
            {"Lthreshold", std::to_string(c.getLowThreshold())},
            {"Pmpercentage", std::to_string(c.getPreMigratePercent())},
            {"Agefactor", std::to_string(c.getAgeFactor())},
            {"SIzefactor", std::to_string(c.getSizeFactor())},
            {"STubsize", std::to_string(c.getStubSize())},
            {"Quota", std::to_string(c.getQuota())},
            {"Maxcandidates", std::to_string(c.getMaxCandidates())},
            {"SErver", c.getServerName()},
            {"SPPreferrednode", node(c.getSpPreferredNode())},
            {"SPOwnernode", node(c.getSpOwnerNode())}};
}

// Keeps the order of the library's list, so a test comparing several names has to sort them first.
std::vector<std::string> mountPoints(const std::vector<HsmFileSystem> &list) {
    std::vector<std::string> names;
    for (const HsmFileSystem &f : list)
        names.push_back(f.getMountPoint());
    return names;
}

bool contains(const std::vector<std::string> &v, const std::string &s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

// The exception a call throws (return code -1 when it throws none).
HsmException thrown(const std::function<void()> &call) {
    // Catches HsmException only; an exception of another type passes through and fails the test
    // under its own name. The result is a copy, so routine, message and errno can still be read
    // after the handler has ended.
    try {
        call();
    } catch (const HsmException &e) {
        return e;
    }
    return HsmException("", -1, "nothing thrown");
}

// Polls every 20 milliseconds on the steady clock, so that setting the system time does not
// shorten or stretch the wait. The condition runs many times and must bear being repeated.
bool waitFor(const std::function<bool()> &done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One more look after the deadline counts a condition that came true during the last sleep.
    return done();
}

// Each test body is entered in two processes. In the outer one kInner is unset, SetUp does
// nothing, base stays empty and the body only calls rerun; in the inner one SetUp brings up the
// node and the checks run. A new test therefore has to start with the inner() check, or it would
// work on empty paths.
class MireldaNode : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        node.setUp(b);
        base = node.base;
        fs1 = node.fs1;
        fs2 = node.fs2;
        dir = node.dir;
    }
    void TearDown() override {
        // The outer process never set the node up, so it has nothing to take down.
        if (inner())
            node.tearDown();
    }
    // base doubles as the mark of the inner process, since SetUp fills it only when kInner is set.
    bool inner() const { return !base.empty(); }
    // Takes the full "Suite.Test" name as text, so renaming a test means changing the string in
    // its body as well.
    void rerun(const char *test) { vudtest::ManagedFsPair::rerun(kInner, test); }
    std::string queried(const std::string &fs) { return node.queried(fs); }

    vudtest::ManagedFsPair node;
    std::string base, fs1, fs2, dir;
};

TEST_F(MireldaNode, ManagesAFileSystemAsTheAdministrationCommandDoes) {
    if (!inner())
        return rerun("MireldaNode.ManagesAFileSystemAsTheAdministrationCommandDoes");
    // Starting point: both images are mounted and listed as file systems, yet none is managed.
    HsmSystem sys;
    std::vector<std::string> all = mountPoints(sys.getFsVector());
    EXPECT_TRUE(contains(all, fs1) && contains(all, fs2)) << testing::PrintToString(all);
    EXPECT_TRUE(sys.getMfsVector().empty());
    EXPECT_FALSE(sys.hasFileSystemManaged());
    EXPECT_TRUE(sys.hasFileSystemManagable());
    EXPECT_TRUE(sys.isGlobalActive());

    HsmFileSystem f1 = sys.getFileSystem(fs1);
    EXPECT_EQ(HSM_FS_STATE_UNMANAGED, f1.getFsStatistics().getState());
    // The configuration of an unmanaged file system can be read, and gives defaults, but setting
    // it is refused with MIRELDA_RC_NOT_MANAGED.
    HsmMfsConfiguration before = f1.getMfsConfiguration();
    EXPECT_EQ(90, before.getHighThreshold()) << "the defaults before it is managed";
    EXPECT_EQ(MIRELDA_RC_NOT_MANAGED,
              thrown([&] { f1.setMfsConfiguration(before); }).getReturnCode());
    ASSERT_EQ(0, f1.addHsm());
    // Adding without a configuration must leave the very values read before, so the defaults shown
    // for an unmanaged file system are those it gets.
    EXPECT_EQ(fromLibrary(before), fromLibrary(f1.getMfsConfiguration()));
    // The same object sees that its file system is managed now; a second add is an invalid value,
    // and the list below still holds it once.
    EXPECT_EQ(MIRELDA_RC_INVALID_VALUE, thrown([&] { f1.addHsm(); }).getReturnCode());
    std::vector<std::string> managed = mountPoints(sys.getMfsVector());
    EXPECT_EQ(std::vector<std::string>{fs1}, managed);
    EXPECT_TRUE(sys.hasFileSystemManaged());
    EXPECT_EQ("active", queried(fs1));

    // The configuration is the file's, and a set changes the file.
    EXPECT_EQ(configFile(fs1), fromLibrary(f1.getMfsConfiguration()));
    HsmMfsConfiguration c = f1.getMfsConfiguration();
    EXPECT_TRUE(c.getSpMigratable());
    // Each value differs from its default in configFile, so a setter that got lost would show up
    // as 90, 80, -1 and so on. The low threshold has to stay below the high one, here 40 under 70.
    c.setHighThreshold(70);
    c.setLowThreshold(40);
    c.setPreMigratePercent(5);
    c.setAgeFactor(3);
    c.setSizeFactor(4);
    c.setStubSize(8192);
    c.setQuota(1000);
    c.setMaxCandidates(250);
    c.setServerName("SRV1");
    c.setSpPreferredNode("1");
    c.setSpOwnerNode("1");
    ASSERT_EQ(0, f1.setMfsConfiguration(c));
    std::map<std::string, std::string> file = configFile(fs1);
    EXPECT_EQ(fromLibrary(c), file);
    // Literal texts besides the map comparison: were a setter and its getter wrong in the same
    // way, fromLibrary alone could still agree with the file.
    EXPECT_EQ("70", file["HThreshold"]);
    EXPECT_EQ("SRV1", file["SErver"]);
    EXPECT_EQ(fromLibrary(c), fromLibrary(f1.getMfsConfiguration()));
    // Empty node texts keep the file system's nodes.
    HsmMfsConfiguration keep = c;
    keep.setSpPreferredNode("");
    keep.setSpOwnerNode("");
    // The new age factor proves that this set reached the file; without it, a call that wrote
    // nothing would also leave both nodes at "1".
    keep.setAgeFactor(6);
    ASSERT_EQ(0, f1.setMfsConfiguration(keep));
    EXPECT_EQ("1", configFile(fs1)["SPPreferrednode"]);
    EXPECT_EQ("1", configFile(fs1)["SPOwnernode"]);
    EXPECT_EQ("6", configFile(fs1)["Agefactor"]);
    // Puts the first values back and reads the file again, as the state that the refused sets
    // below must leave untouched.
    ASSERT_EQ(0, f1.setMfsConfiguration(c));
    file = configFile(fs1);

    // Refused values change nothing.
    struct Bad {
        const char *what;
        std::function<void(HsmMfsConfiguration &)> set;
    };
    // Each case breaks one rule against c. A low threshold of 75 is in range by itself but lies
    // above the high one of 70. The count 5000000000 is over 4294967295 and would turn into a
    // believable 705032704 if it were cut to 32 bits, so it has to be refused before any
    // narrowing.
    std::vector<Bad> bad = {
        {"high threshold 101", [](HsmMfsConfiguration &x) { x.setHighThreshold(101); }},
        {"high below low", [](HsmMfsConfiguration &x) { x.setLowThreshold(75); }},
        {"negative age factor", [](HsmMfsConfiguration &x) { x.setAgeFactor(-2); }},
        {"max candidates beyond 32 bits",
         [](HsmMfsConfiguration &x) { x.setMaxCandidates(5000000000LL); }},
        {"quota -5", [](HsmMfsConfiguration &x) { x.setQuota(-5); }},
        {"owner node a word", [](HsmMfsConfiguration &x) { x.setSpOwnerNode("node1"); }},
        {"server name with a slash", [](HsmMfsConfiguration &x) { x.setServerName("a/b"); }},
        {"server name of 65 characters",
         [](HsmMfsConfiguration &x) { x.setServerName(std::string(65, 'S')); }},
    };
    for (const Bad &b : bad) {
        // A fresh copy for each case, so that no earlier bad value can be the cause of the
        // refusal.
        HsmMfsConfiguration x = c;
        b.set(x);
        EXPECT_EQ(MIRELDA_RC_INVALID_VALUE,
                  thrown([&] { f1.setMfsConfiguration(x); }).getReturnCode())
            << b.what;
        // Compares the whole file, so a refusal that comes after some of the values were written
        // would be caught too.
        EXPECT_EQ(file, configFile(fs1)) << b.what;
    }

    // Switches: the state the administration command reports.
    ASSERT_EQ(0, f1.deactivateHsm());
    EXPECT_EQ("inactive", queried(fs1));
    EXPECT_EQ(HSM_FS_STATE_INACTIVE, f1.getFsStatistics().getState());
    ASSERT_EQ(0, f1.reactivateHsm());
    EXPECT_EQ("active", queried(fs1));
    EXPECT_EQ(HSM_FS_STATE_ACTIVE, f1.getFsStatistics().getState());
    // The global switch works on the node and not on the one file system: the state becomes
    // HSM_FS_STATE_GLOBAL_INACTIVE instead of HSM_FS_STATE_INACTIVE, and after globalReactivate
    // the file system is active again without a reactivateHsm of its own.
    ASSERT_EQ(0, sys.globalDeactivate());
    EXPECT_FALSE(sys.isGlobalActive());
    EXPECT_EQ("inactive on this node", queried(fs1));
    EXPECT_EQ(HSM_FS_STATE_GLOBAL_INACTIVE, f1.getFsStatistics().getState());
    ASSERT_EQ(0, sys.globalReactivate());
    EXPECT_TRUE(sys.isGlobalActive());
    EXPECT_EQ("active", queried(fs1));

    // Statistics against statvfs; the counters of the status file.
    HsmFsStatistics st = f1.getFsStatistics();
    // Sizes are block counts times f_frsize, not f_bsize. Free space is taken from f_bavail, which
    // leaves out the blocks reserved for the superuser, so a library that used f_bfree would give
    // a larger number.
    std::map<std::string, std::string> py = pairs(run(
        {"python3", "-c",
         "import os,sys\ns=os.statvfs(sys.argv[1])\n"
         "print('cap=%d' % (s.f_blocks*s.f_frsize)); print('free=%d' % (s.f_bavail*s.f_frsize))\n"
         "print('inodes=%d' % s.f_files); print('ffree=%d' % s.f_ffree)\n"
         "print('bsize=%d' % s.f_bsize); print('frsize=%d' % s.f_frsize)",
         fs1}));
    EXPECT_EQ(py["cap"], std::to_string(st.getCapacity()));
    // The broker writes its database on the file system meanwhile.
    EXPECT_NEAR(std::stoll(py["free"]), st.getFreeSpace(), 1 << 20);
    EXPECT_EQ(py["inodes"], std::to_string(st.getInodes()));
    EXPECT_EQ(py["bsize"], std::to_string(st.getBlockSize()));
    EXPECT_EQ(py["frsize"], std::to_string(st.getFragmentSize()));
    // Free inodes may move between the two readings as well, so a difference of up to 16 is
    // accepted; capacity, inode total and block sizes have to match exactly.
    EXPECT_NEAR(std::stoll(py["ffree"]), st.getFreeInodes(), 16);
    EXPECT_EQ(fs1, st.getMountPoint());
    EXPECT_EQ("ext4", st.getVfs());
    EXPECT_TRUE(st.isHsmManaged());
    EXPECT_TRUE(st.isHsmManagable());
    EXPECT_GE(st.getUtilization(), 0);
    EXPECT_LE(st.getUtilization(), 100);
    EXPECT_FALSE(sys.getFileSystem(fs2).getFsStatistics().isHsmManaged());
    // Summary record: migrated 40 blocks in 3 files, premigrated 8 in 2.
    std::string status;
    // Eight 64-bit values in the machine's own byte order make the 64-byte record: blocks, then
    // files, for migrated and then premigrated. The last four stay zero here.
    for (uint64_t v : {40ull, 3ull, 8ull, 2ull, 0ull, 0ull, 0ull, 0ull})
        status.append(reinterpret_cast<const char *>(&v), 8);
    writeFile(fs1 + "/.Tarnwell/status", status);
    HsmMfsStatistics ms = f1.getMfsStatistics();
    // The record holds blocks of 1024 bytes while the getters answer in bytes, so 40 becomes 40960
    // and 8 becomes 8192.
    EXPECT_EQ(40 * 1024, ms.getMigratedSpace());
    EXPECT_EQ(3, ms.getMigratedFiles());
    EXPECT_EQ(8 * 1024, ms.getPreMigratedSpace());
    EXPECT_EQ(2, ms.getPreMigratedFiles());
    // Counts whose bytes no answer holds (a damaged file) are refused.
    for (uint64_t big : {uint64_t(1) << 54, ~uint64_t(0)}) {
        std::string damaged = status;
        // Only the first counter is damaged; the other seven stay valid, so the refusal can come
        // from nothing else.
        damaged.replace(0, 8, reinterpret_cast<const char *>(&big), 8);
        writeFile(fs1 + "/.Tarnwell/status", damaged);
        EXPECT_EQ(MIRELDA_RC_STATUS_FILE, thrown([&] { f1.getMfsStatistics(); }).getReturnCode())
            << big;
    }
    // The good record has to be back before removeHsm is tried, since its 3 migrated files are
    // what the refusal is about.
    writeFile(fs1 + "/.Tarnwell/status", status);

    // Removing is refused while files are migrated, then takes it out.
    EXPECT_EQ(MIRELDA_RC_COMMAND_FAILED, thrown([&] { f1.removeHsm(); }).getReturnCode());
    EXPECT_EQ(std::vector<std::string>{fs1}, mountPoints(sys.getMfsVector()));
    // 64 zero bytes are the eight counters at zero: no migrated files are left on record, and the
    // same removal now goes through.
    writeFile(fs1 + "/.Tarnwell/status", std::string(64, '\0'));
    ASSERT_EQ(0, f1.removeHsm());
    EXPECT_TRUE(sys.getMfsVector().empty());
    EXPECT_FALSE(fs::exists(fs1 + "/.Tarnwell/hsmfsconfig.xml"));

    // Adding with a configuration writes it; a refused one adds nothing.
    HsmFileSystem f2 = sys.getFileSystem(fs2);
    HsmMfsConfiguration bad2 = c;
    // The high threshold of 120 is over 100. The empty list afterwards shows that the values are
    // checked before the file system is added, not when they are written.
    bad2.setHighThreshold(120);
    EXPECT_EQ(MIRELDA_RC_INVALID_VALUE, thrown([&] { f2.addHsm(bad2); }).getReturnCode());
    EXPECT_TRUE(sys.getMfsVector().empty());
    ASSERT_EQ(0, f2.addHsm(c));
    EXPECT_EQ(fromLibrary(c), configFile(fs2));
    EXPECT_EQ(std::vector<std::string>{fs2}, mountPoints(sys.getMfsVector()));
}

// A managed file system that another node of the cluster owns (taken over
// after a failover, say) is still one of the cluster's managed file
// systems: it is listed with this node's own.
TEST_F(MireldaNode, ListsTheFileSystemsAnotherNodeOwns) {
    if (!inner())
        return rerun("MireldaNode.ListsTheFileSystemsAnotherNodeOwns");
    HsmSystem sys;
    ASSERT_EQ(0, sys.getFileSystem(fs1).addHsm());
    ASSERT_EQ(0, sys.getFileSystem(fs2).addHsm());
    // Before this process reads the table: node 2 owns fs2 now.
    HsmFsEntry e(fs2);
    // Reads the whole entry first, because writeConfig puts the entry back as it stands in memory;
    // only the owner node is meant to change.
    e.readConfig(1, 0);
    e.m_spOwnerNode = 2;
    e.writeConfig();
    std::vector<std::string> managed = mountPoints(sys.getMfsVector());
    // Both lists are sorted because the order of getMfsVector is not part of what is tested.
    std::sort(managed.begin(), managed.end());
    std::vector<std::string> both = {fs1, fs2};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, managed);
    // Confirms that the file really names node 2, so the listing above was not passing with an
    // owner that had never changed.
    EXPECT_EQ("2", configFile(fs2)["SPOwnernode"]);
}

TEST_F(MireldaNode, RunsAutomigrationAndReconcileAndReadsTheirProgress) {
    if (!inner())
        return rerun("MireldaNode.RunsAutomigrationAndReconcileAndReadsTheirProgress");
    node.installAutomigStandIn();
    std::string record = base + "/automig.args";
    std::string go = base + "/automig.go";

    HsmSystem sys;
    HsmFileSystem f = sys.getFileSystem(fs1);
    EXPECT_EQ(MIRELDA_RC_NOT_MANAGED, thrown([&] { f.startAutomigration(); }).getReturnCode());
    ASSERT_EQ(0, f.addHsm());
    EXPECT_FALSE(f.getAutomigrationState());
    // With no run so far, progress is an answer with pid 0 and not an exception; the wait below
    // relies on that to tell when a record has come.
    HsmGetAutomigProgress none = f.getAutomigrationProgress();
    EXPECT_EQ(0, none.getPid());

    ASSERT_EQ(0, f.startAutomigration());
    // Waits in two steps, because the arguments and the progress record are separate files: the
    // first tells that the program was started, the second that its progress can be read.
    ASSERT_TRUE(waitFor([&] { return fs::exists(record); }, 10000));
    EXPECT_EQ("-2 ::" + fs1, vudtest::kernelReadFile(record));
    ASSERT_TRUE(waitFor([&] { return f.getAutomigrationProgress().getPid() != 0; }, 10000));
    EXPECT_TRUE(f.getAutomigrationState());
    EXPECT_TRUE(HsmFileSystem(f).getAutomigrationState()) << "a copy sees the same run";
    // The run is still held open by the missing go file, so the second start reliably meets a
    // running one and must be refused.
    EXPECT_EQ(MIRELDA_RC_BUSY, thrown([&] { f.startAutomigration(); }).getReturnCode());
    HsmGetAutomigProgress p = f.getAutomigrationProgress();
    // Every expected number is different, so two fields read from each other's place in the record
    // would be noticed.
    EXPECT_EQ(4, p.getMigAvailable());
    EXPECT_EQ(2, p.getMigWorking());
    EXPECT_EQ(7, p.getMigratedFiles());
    EXPECT_EQ(5, p.getPreMigratedFiles());
    EXPECT_EQ(70000, p.getMigratedSpace());
    EXPECT_EQ(50000, p.getPreMigratedSpace());
    EXPECT_EQ(85, p.getCurrentThreshold());
    EXPECT_EQ(10, p.getCurrentPreMigPercentage());
    EXPECT_EQ(0, p.getInENOSPC());
    EXPECT_EQ(1700000000, p.getStartTime());
    EXPECT_EQ(-1, p.getUpdateTime());
    EXPECT_EQ(100, p.getResult());
    // From here the run may end. All checks that need it running have to stand above this line.
    writeFile(go, "");
    ASSERT_TRUE(waitFor([&] { return !f.getAutomigrationState(); }, 10000));
    // The result is still readable after the run is over, and equals the one seen in its progress
    // record.
    EXPECT_EQ(100, f.getAutomigrationResult());
    // A record cut short is refused, not read as zeros.
    writeFile(fs1 + "/.Tarnwell/progress.automig", std::string(20, '\1'));
    EXPECT_EQ(MIRELDA_RC_PROGRESS, thrown([&] { f.getAutomigrationProgress(); }).getReturnCode());
    // A file its writer has made and not yet written: no record yet.
    writeFile(fs1 + "/.Tarnwell/progress.automig", "");
    EXPECT_EQ(0, f.getAutomigrationProgress().getPid());

    // The scout's record that adding the file system wrote.
    HsmGetScoutProgress scout = f.getScoutProgress();
    EXPECT_EQ(0, scout.getPid());
    EXPECT_GT(scout.getUpdateTime(), 0);

    // The real reconcile counts the files again into the status file.
    std::string counts;
    // Counts that are wrong on purpose: 70 blocks in 7 migrated files and 10 blocks in 1
    // premigrated file, though the test has migrated nothing. Only a real recount can bring them
    // to zero.
    for (uint64_t v : {70ull, 7ull, 10ull, 1ull, 0ull, 0ull, 0ull, 0ull})
        counts.append(reinterpret_cast<const char *>(&v), 8);
    writeFile(fs1 + "/.Tarnwell/status", counts);
    // Before any reconcile has run, the position is 0 and the file counts are taken from the
    // status record, here 7 and 1.
    HsmGetReconcileProgress before = f.getReconcilationProgress();
    EXPECT_EQ(0, before.getPosition());
    EXPECT_EQ(7, before.getMigFiles());
    EXPECT_EQ(1, before.getPreMigFiles());
    EXPECT_EQ(MIRELDA_RC_NOT_SUPPORTED, thrown([&] { f.startReconcile(true); }).getReturnCode());
    ASSERT_EQ(0, f.startReconcile(false));
    // The start returns while the reconcile may still be running, so the result and the counts are
    // read only after the state has gone false.
    ASSERT_TRUE(waitFor([&] { return !f.getReconcileState(); }, 30000));
    EXPECT_EQ(0, f.getReconcileResult());
    HsmGetReconcileProgress r = f.getReconcilationProgress();
    EXPECT_EQ(2, r.getPosition());
    EXPECT_EQ(0, r.getPid());
    EXPECT_EQ(0, r.getMigFiles());
    EXPECT_EQ(0, r.getPreMigFiles());
    // Equal times are allowed, since a run over an almost empty file system can begin and end
    // within one tick of the clock.
    EXPECT_GE(r.getUpdateTime(), r.getStartTime());
    EXPECT_EQ(0, f.getMfsStatistics().getMigratedFiles()) << "the status file was counted again";
}

TEST_F(MireldaNode, RefusesWhatItCannotDoAndTheHookMakesACallFail) {
    if (!inner())
        return rerun("MireldaNode.RefusesWhatItCannotDoAndTheHookMakesACallFail");
    HsmSystem sys;
    // A directory that exists but is not a mount point: it has to give MIRELDA_RC_NOT_MOUNTED,
    // just like a path that does not exist.
    fs::create_directories(fs1 + "/sub");
    struct Case {
        std::string mountPoint;
        int code;
    };
    // The form of the path is judged before the mounts. A trailing slash leads to the mounted fs1
    // and is still an invalid value, whereas a well-formed path without a mount gets
    // MIRELDA_RC_NOT_MOUNTED.
    for (const Case &c : std::vector<Case>{{"", MIRELDA_RC_INVALID_VALUE},
                                           {"relative/path", MIRELDA_RC_INVALID_VALUE},
                                           {fs1 + "/", MIRELDA_RC_INVALID_VALUE},
                                           {fs1 + "/../fs1", MIRELDA_RC_INVALID_VALUE},
                                           {fs1 + "/sub", MIRELDA_RC_NOT_MOUNTED},
                                           {base + "/nothing", MIRELDA_RC_NOT_MOUNTED}}) {
        HsmException e = thrown([&] { sys.getFileSystem(c.mountPoint); });
        EXPECT_EQ(c.code, e.getReturnCode()) << "\"" << c.mountPoint << "\"";
        // The exception names the constructor, although the caller went through
        // HsmSystem::getFileSystem.
        EXPECT_EQ("HsmFileSystem::HsmFileSystem", e.getRoutine());
    }
    HsmFileSystem f = sys.getFileSystem(fs1);
    // fs1 is mounted but was never added in this test, so each of these calls must stop at the
    // managed check.
    for (const auto &call : std::vector<std::function<void()>>{
             [&] { f.removeHsm(); }, [&] { f.deactivateHsm(); }, [&] { f.reactivateHsm(); },
             [&] { f.getMfsStatistics(); }, [&] { f.getScoutProgress(); },
             [&] { f.startReconcile(false); }})
        EXPECT_EQ(MIRELDA_RC_NOT_MANAGED, thrown(call).getReturnCode());

    // The hook: the chosen call fails with what it is given, the others
    // work, and clearing it ends it.
    mireldaFailCall("HsmFileSystem::getFsStatistics", 1234, 5, "Injected statistics failure");
    HsmException e = thrown([&] { f.getFsStatistics(); });
    EXPECT_EQ(1234, e.getReturnCode());
    EXPECT_EQ(5, e.getErrno());
    EXPECT_EQ("Injected statistics failure", e.getMessage());
    EXPECT_EQ("HsmFileSystem::getFsStatistics", e.getRoutine());
    EXPECT_NO_THROW(f.getMountPoint());
    EXPECT_NO_THROW(sys.getFsVector());
    // A null name takes the injected failure away; the same call then works again on the same
    // object.
    mireldaFailCall(nullptr, 0, 0, nullptr);
    EXPECT_NO_THROW(f.getFsStatistics());
    // The variable form, for programs that use the library.
    setenv("MIRELDA_TEST_FAIL", "HsmSystem::getMfsVector|4321|7|From the variable", 1);
    e = thrown([&] { sys.getMfsVector(); });
    EXPECT_EQ(4321, e.getReturnCode());
    EXPECT_EQ(7, e.getErrno());
    EXPECT_EQ("From the variable", e.getMessage());
    EXPECT_NO_THROW(sys.getFsVector());
    // The variable holds for the whole process, so it has to go before the calls below are
    // expected to answer normally.
    unsetenv("MIRELDA_TEST_FAIL");
    EXPECT_NO_THROW(sys.getMfsVector());

    // A missing program is an exception, not a success.
    unlink((dir + "/vudmigfs").c_str());
    EXPECT_EQ(MIRELDA_RC_COMMAND_MISSING, thrown([&] { f.addHsm(); }).getReturnCode());
    EXPECT_EQ(MIRELDA_RC_COMMAND_MISSING, thrown([&] { sys.globalDeactivate(); }).getReturnCode());
}

// The library a program links holds no way to make a call fail: neither
// the hook nor the variable of the tests is in it.
TEST(MireldaLibrary, HoldsNoFailureSwitch) {
    // Reads the built library itself and needs no node, so this is a plain TEST without the
    // fixture.
    std::string library = vudtest::buildPath("/programs/libMirelda.so");
    std::ifstream in(library, std::ios::binary);
    // Both searches below pass when they find nothing, so a library that could not be opened has
    // to end the test here.
    ASSERT_TRUE(in.good()) << library;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The variable's name would be a string constant and not a symbol, so it is looked for in the
    // raw bytes.
    EXPECT_EQ(std::string::npos, bytes.find("MIRELDA_TEST_FAIL"));
    std::string symbols;
    // Lists the defined dynamic symbols, demangled, so that the function can be searched for by
    // its plain name.
    ASSERT_EQ(0, vudtest::runCaptured({"nm", "-D", "-C", "--defined-only", library}, &symbols));
    // A symbol that must be there shows that the list was really read; an empty one would pass the
    // next check.
    EXPECT_NE(std::string::npos, symbols.find("HsmSystem::HsmSystem")) << "no symbols read";
    EXPECT_EQ(std::string::npos, symbols.find("mireldaFailCall")) << symbols;
}

TEST(HsmException, KeepsWhatItIsMadeWith) {
    // The arguments are routine, return code, message and errno, in that order; the errno may be
    // left out.
    HsmException a("vhsm__delete_HsmFileSystem", 1552, "HsmFileSystem Object not found!", 5);
    EXPECT_EQ("vhsm__delete_HsmFileSystem", a.getRoutine());
    EXPECT_EQ(1552, a.getReturnCode());
    EXPECT_EQ("HsmFileSystem Object not found!", a.getMessage());
    EXPECT_EQ(5, a.getErrno());
    HsmException b("cBrivaneFactory::HandleHeader()", 2000, "Header is missing!");
    EXPECT_EQ(0, b.getErrno()) << "one made without an errno carries 0";
    // An empty pointer makes the cast give null at run time. The stronger check is at compile
    // time: this dynamic_cast is accepted only if HsmBase has a virtual function.
    std::unique_ptr<HsmBase> fsObject;
    EXPECT_EQ(nullptr, dynamic_cast<HsmSystem *>(fsObject.get()));
}

} // namespace
