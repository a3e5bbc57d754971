// The threshold migration engine on a loop-mounted, managed ext4 (in a
// private mount namespace): a target and migrators of the test's own script
// usage, lists and results; the engine's server and DMAPI steps are
// replaced, everything else (list, files, attributes, progress record) is
// real.  Without root, loop devices or a mount namespace the tests skip.
#include "hsm/monitor/auto_mig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "fileio/file_spec.h"
#include "hsm/common/candidate_pool.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/space_utils.h"
#include "hsm/migration/migr_controller.h"
#include "hsm/monitor/threshold_target.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/captured_output.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/managed_node.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;

const char *kInnerVar = "VUD_AUTOMIG_ENGINE_INNER";

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool has(const std::string &text, const std::string &what) {
    return text.find(what) != std::string::npos;
}

// A target whose usage, size, fence post, lists and totals the test sets.
class ScriptTarget : public ThresholdMigrationTarget {
public:
    explicit ScriptTarget(const HsmFsEntry &entry) : entry(entry), name(entry.m_fsName) {}
    void openFilesystemMigrationStatusFile() override {
        if (statusThrows)
            throw cTextException("Could not open status file.");
    }
    void closeFilesystemMigrationStatusFile() override {}
    void getFilesystemMigrationStatus(unsigned long long &m, unsigned long long &p) override {
        if (statusThrows)
            throw cTextException("Could not get the filesystem migration status.");
        m = migrated;
        p = premigrated;
    }
    void getStoragePoolMigrationStatus(unsigned long long &m, unsigned long long &p) override {
        if (poolStatusThrows)
            throw cTextException("Could not get the filesystem migration status.");
        getFilesystemMigrationStatus(m, p);
    }
    const HsmFsEntry &getFsConfig() const override { return entry; }
    void getSizeInBlocks(unsigned long long &total, unsigned long long &block) override {
        if (sizeThrows)
            throw cTextException("No such device");
        total = totalBlocks;
        block = blockSize;
    }
    std::string getFSName() override { return name; }
    std::string getCandidateListPath() override { return thresholdCandidateListPath(name); }
    bool needNewCandidateList() override { return false; }
    bool poolContainsFile(const char *path) override {
        return strstr(path, "other") == nullptr;
    }
    int getFencePost() override { return fencePost; }
    bool requestCandidateList() override {
        ++requests;
        return scout ? scout() : false;
    }
    int getCurrentThreshold() override { return thresholdFails ? -1 : threshold; }
    std::string toString() override { return name; }

    HsmFsEntry entry;
    std::string name;
    int threshold = 90;
    bool thresholdFails = false;
    int fencePost = 0;
    unsigned long long totalBlocks = 1000, blockSize = 4096;
    unsigned long long migrated = 0, premigrated = 0;
    bool sizeThrows = false, statusThrows = false, poolStatusThrows = false;
    std::function<bool()> scout;
    int requests = 0;
};

// Migrators that keep each migrated file in flight until the next wait; a
// migrated file lowers the target's usage by `drop`.
struct MigratorsSeen {
    std::vector<std::pair<std::string, int>> handed;
    int waits = 0;
    int recordPid = -1; // the pid in the progress record at the first hand-over
};
MigratorsSeen g_seen;
std::string g_progressPath;

class ScriptMigrators : public AutoMigMigrators {
public:
    ~ScriptMigrators() override {
        g_seen.handed = handed;
        g_seen.waits = waits;
        g_seen.recordPid = recordPid;
    }
    int MigrateFile(const char *path, uint32_t fsID, Attrib *attrib, int mode,
                    int *finished) override {
        handed.push_back({fs::path(path).filename().string(), mode});
        EXPECT_EQ(7u, fsID);
        if (handed.size() == 1 && !g_progressPath.empty()) {
            std::string b = readFile(g_progressPath);
            if (b.size() == AUTOMIG_PROGRESS_SIZE)
                memcpy(&recordPid, b.data(), sizeof recordPid);
        }
        if (failAt == (int)handed.size())
            return failRc;
        // The file handed over before is done by now.
        complete(finished);
        if (mode == AUTOMIG_MODE_MIGRATE) {
            pendingDrops += drop;
            if (instant)
                complete(finished);
            else
                inFlight += attrib->objSize;
        } else if (premigRaise != 0) {
            target->threshold += premigRaise;
            premigRaise = 0;
        }
        return 0;
    }
    void complete(int *finished) {
        if (inFlight != 0 || pendingDrops != 0)
            *finished = 1;
        inFlight = 0;
        target->threshold -= pendingDrops;
        pendingDrops = 0;
    }
    int WaitForMigrator(int) override {
        ++waits;
        return 0;
    }
    int MigrateUpdate(int *finished) override {
        complete(finished);
        return updateRc;
    }
    unsigned long long GetMigrateSize() override { return inFlight; }
    int GetMigrateFiles() override { return inFlight != 0 ? 1 : 0; }
    unsigned long long GetFailedMigrateSize() override { return 0; }
    void ResetFailedMigrateSize() override {}

    ScriptTarget *target = nullptr;
    std::vector<std::pair<std::string, int>> handed;
    unsigned long long inFlight = 0;
    int drop = 5, pendingDrops = 0, waits = 0;
    bool instant = false; // a migrated file is done before the engine looks
    int premigRaise = 0;  // the usage rises once with the first premigrated file
    int failAt = 0, failRc = 0, updateRc = 0;
    int recordPid = -1;
};

ScriptMigrators *g_migrators = nullptr;

bool g_factoryCalled = false;

AutoMigMigrators *scriptFactory(const char *, int, unsigned long long, int) {
    // The engine deletes what it is given; its destructor leaves g_seen.
    g_factoryCalled = true;
    return g_migrators;
}

// The engine with its server and DMAPI steps replaced: a session that
// checks, file-space id 7, files whose names say their state.
class TestAutoMig : public AutoMig {
public:
    using AutoMig::AutoMig;
    int sessionRc = 0;
    bool realQuota = false;

protected:
    int checkSession() override { return sessionRc; }
    int GetFSid() override {
        m_spec->fsID = 7;
        return 0;
    }
    int IsFileValidCandidate() override {
        if (m_path.find("ineligible") != std::string::npos)
            m_skip = 1;
        return 0;
    }
    int getMigrState() override {
        m_attrib.flagsA &= (uint8_t)~ATTRIB_A_MIGSTATE_MASK;
        if (m_path.find("unknown") != std::string::npos)
            return -1;
        return 0;
    }
    int changedNearlyNoSpace() override {
        return m_path.find("nospace") != std::string::npos ? 1 : 0;
    }
    int checkQuota(unsigned long long m, unsigned long long p) override {
        return realQuota ? AutoMig::checkQuota(m, p) : 0;
    }
};

class EngineNode {
public:
    explicit EngineNode(const std::string &root) : root(root), mounts(root) {}
    void setUp() {
        vudtest::prepareNodeInstance();
        ASSERT_EQ(1, getInstanceNo());
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        // Without the ACL library here the attributes come with warning 438,
        // and the files are still candidates.
        optionsP = opts.get();
        ASSERT_TRUE(mounts.mount("fs1"));
        fsName = root + "/fs1";
        vudtest::configureManagedNode(fsName);
        pool = root + "/pool";
        fs::create_directories(pool);
        candidatesPoolSetDir(pool.c_str());
        ASSERT_TRUE(HsmFsTable::the()->contains(fsName, 0));
        entry = HsmFsEntry(fsName);
        entry.m_spOwnerNode = entry.m_spPreferredNode = 1;
        entry.m_hwm = 90;
        entry.m_lwm = 80;
        entry.m_premigPercent = 2;
        hsmSetMigratorsFactory(scriptFactory);
    }
    void tearDown() {
        hsmSetMigratorsFactory(nullptr);
        candidatesPoolSetDir(nullptr);
        optionsP = nullptr;
        nlterm();
        destroyNlsGlobalObject();
    }
    // Files of 40 KiB, and the list naming them in this order.
    std::string makeFiles(const std::vector<std::string> &names) {
        std::string list;
        for (const std::string &n : names) {
            writeFile(fsName + "/" + n, std::string(40960, 'd'));
            // Changed long before any shortage.
            struct timespec times[2] = {{time(nullptr) - 86400, 0}, {time(nullptr) - 86400, 0}};
            utimensat(AT_FDCWD, (fsName + "/" + n).c_str(), times, 0);
            list += formatCandidateLine(1.0f, 40960, 0, n);
        }
        return list;
    }
    std::string listPath() const { return thresholdCandidateListPath(fsName); }
    // The result field of the record (offset 64).
    int progressResult() const {
        std::string b = readFile(fsName + "/.Tarnwell/progress.automig");
        int32_t rc = -1;
        if (b.size() == AUTOMIG_PROGRESS_SIZE)
            memcpy(&rc, b.data() + 64, sizeof rc);
        return rc;
    }
    std::string progressFields() const {
        std::string out;
        vudtest::runCaptured({"python3", "-c",
                              "import sys,struct\nb=open(sys.argv[1],'rb').read()\n"
                              "print(len(b),*struct.unpack('<3i4q6i',b))",
                              fsName + "/.Tarnwell/progress.automig"},
                             &out);
        return vudtest::trimmed(out);
    }

    std::string root, fsName, pool;
    vudtest::LoopMounts mounts;
    std::unique_ptr<clientOptions> opts;
    HsmFsEntry entry;
};

struct Run {
    int recordPid = -1;
    int rc = -1;
    std::vector<std::pair<std::string, int>> handed;
    int waits = 0;
    int requests = 0;
    int mode = 0;
    std::string messages;
};

// One run of the engine over target with fresh migrators.
Run runEngine(ScriptTarget &target, const std::function<void(TestAutoMig &)> &adjust = nullptr,
              const std::function<void(ScriptMigrators &)> &migr = nullptr) {
    Run r;
    g_migrators = new ScriptMigrators;
    g_migrators->target = &target;
    if (migr)
        migr(*g_migrators);
    g_seen = MigratorsSeen();
    g_factoryCalled = false;
    {
        Sess_o *session = nullptr;
        TestAutoMig engine(session, nullptr, target);
        if (adjust)
            adjust(engine);
        r.messages = vudtest::messagesOf([&] { r.rc = engine.DoThresholdMigr(); });
        r.mode = engine.mode();
    }
    if (!g_factoryCalled)
        delete g_migrators; // the run ended before it made its migrators
    r.handed = g_seen.handed;
    r.waits = g_seen.waits;
    r.recordPid = g_seen.recordPid;
    g_migrators = nullptr;
    r.requests = target.requests;
    return r;
}

using Handed = std::vector<std::pair<std::string, int>>;

void premigrationPhaseInner(EngineNode &n) {
    // Three files migrated bring the usage from 90 to 75 (each is done when
    // the next is handed over, the last after a wait); the rest of the list
    // goes back to the pool and two files are premigrated (11 blocks each of
    // 1000: 2 percent).
    std::string list = n.makeFiles({"f1", "f2", "f3", "f4", "f5"});
    writeFile(n.listPath(), list);
    ScriptTarget t(n.entry);
    g_progressPath = n.fsName + "/.Tarnwell/progress.automig";
    Run r = runEngine(t, nullptr, nullptr);
    g_progressPath.clear();
    EXPECT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ((int)getpid(), r.recordPid) << "the record shows the running process";
    EXPECT_EQ((Handed{{"f1", 2}, {"f2", 2}, {"f3", 2}, {"f4", 1}, {"f5", 1}}), r.handed);
    EXPECT_EQ(AUTOMIG_MODE_PREMIGRATE, r.mode);
    EXPECT_EQ(0, r.requests);
    // The rewrite at the phase's start left the lines from f4 on.
    std::string tail;
    writeFile(n.pool + "/orig", list);
    ASSERT_EQ(0, vudtest::runCaptured({"tail", "-n", "+4", n.pool + "/orig"}, &tail));
    EXPECT_EQ(tail, readFile(n.listPath()));
    // The record after the run: pid 0 and the result.
    std::string fields = n.progressFields();
    EXPECT_EQ(0u, fields.find("68 0 ")) << fields;
    EXPECT_EQ(" 0", fields.substr(fields.size() - 2)) << fields;
    // Three files handed over to migrate and two to premigrate are counted,
    // with no trace class on.
    {
        std::istringstream in(fields);
        long long size, pid, avail, working, migrated = -1, premigrated = -1;
        in >> size >> pid >> avail >> working >> migrated >> premigrated;
        EXPECT_EQ(3, migrated) << fields;
        EXPECT_EQ(2, premigrated) << fields;
    }
    struct stat st{};
    ASSERT_EQ(0, stat((n.fsName + "/.Tarnwell/progress.automig").c_str(), &st));
    EXPECT_EQ(0200u, st.st_mode & 07777);

    // Usage that rises again during premigration takes the run back to
    // migration, and on to a second premigration phase.
    writeFile(n.listPath(), n.makeFiles({"g1", "g2", "g3", "g4", "g5", "g6", "g7"}));
    ScriptTarget back(n.entry);
    back.threshold = 85;
    r = runEngine(back, nullptr, [&](ScriptMigrators &m) {
        m.drop = 10;
        m.premigRaise = 20;
    });
    EXPECT_EQ(0, r.rc) << r.messages;
    EXPECT_EQ((Handed{{"g1", 2}, {"g2", 2}, {"g3", 1}, {"g4", 2}, {"g5", 2}, {"g6", 1}, {"g7", 1}}),
              r.handed);

    // In ENOSPC the phase starts at 97 already, while the usage is above
    // low: each premigrated file then takes the run back to migration.  The
    // scout has nothing more.
    writeFile(n.listPath(), n.makeFiles({"nospace", "e1", "e2", "e3", "e4"}));
    ScriptTarget full(n.entry);
    full.threshold = 99;
    full.scout = [&] {
        writeFile(n.listPath(), "");
        return true;
    };
    HSMGlobalCB::GetHsmCB()->outOfSpace = 1;
    r = runEngine(full, nullptr, [](ScriptMigrators &m) {
        m.drop = 2;
        m.instant = true;
    });
    HSMGlobalCB::GetHsmCB()->outOfSpace = 0;
    EXPECT_EQ(AUTOMIG_EMPTY_LIST, r.rc) << r.messages;
    EXPECT_EQ((Handed{{"e1", 2}, {"e2", 1}, {"e3", 2}, {"e4", 1}}), r.handed);
}

void skippedCandidatesInner(EngineNode &n) {
    // Lines the engine passes over: invalid, a parent directory, a link, a
    // directory, excluded by name, not in the target, state unknown, below
    // the fence post, ineligible.  Then the list ends, the scout gives the
    // same list again: after the limit the run ends with 100.
    std::string list = "garbage line\n";
    list += formatCandidateLine(1, 1, 1, "../fs1/small");
    fs::create_directories(n.fsName + "/dir");
    list += formatCandidateLine(1, 1, 1, "dir");
    writeFile(n.fsName + "/small", "x");
    symlink((n.fsName + "/small").c_str(), (n.fsName + "/link").c_str());
    list += formatCandidateLine(1, 1, 1, "link");
    list += n.makeFiles({"other1", "unknown1", "ineligible1"});
    list += formatCandidateLine(1, 1, 1, "small");
    writeFile(n.listPath(), list);
    ScriptTarget t(n.entry);
    t.fencePost = 4096;
    t.scout = [&] {
        writeFile(n.listPath(), list);
        return true;
    };
    Run r = runEngine(t);
    EXPECT_EQ(AUTOMIG_EMPTY_LIST, r.rc) << r.messages;
    EXPECT_TRUE(r.handed.empty());
    EXPECT_EQ(autoMigFreshListLimit(), r.requests);
    EXPECT_TRUE(has(r.messages, "QRM9094W")) << r.messages;

    // A file at exactly the fence post is skipped in migrate mode.
    writeFile(n.fsName + "/exact", std::string(40960, 'e'));
    writeFile(n.listPath(), formatCandidateLine(1, 1, 1, "exact") + n.makeFiles({"above"}));
    ScriptTarget post(n.entry);
    post.fencePost = 40960;
    post.threshold = 85;
    r = runEngine(post, nullptr, [](ScriptMigrators &m) { m.drop = 10; });
    // "above" is 40 KiB as well: both skipped, then no scout.
    EXPECT_EQ(AUTOMIG_LIST_FAILED, r.rc) << r.messages;
    EXPECT_TRUE(r.handed.empty());
}

void resultCodesInner(EngineNode &n) {
    const std::string list = n.makeFiles({"r1", "r2", "r3"});
    struct Case {
        const char *what;
        std::function<void(ScriptTarget &)> target;
        std::function<void(TestAutoMig &)> engine;
        std::function<void(ScriptMigrators &)> migrators;
        int rc;
        const char *message;
    };
    const std::vector<Case> cases = {
        {"another file system's entry", [](ScriptTarget &t) { t.name = "/managed/other"; },
         nullptr, nullptr, AUTOMIG_BAD_CONFIG, "QRM9009E"},
        {"an unmanaged file system",
         [&](ScriptTarget &t) { t.entry.m_fsName = t.name = n.root; }, nullptr, nullptr,
         AUTOMIG_BAD_CONFIG, nullptr},
        {"an invalid entry", [](ScriptTarget &t) { t.entry.m_lwm = 95; }, nullptr, nullptr,
         AUTOMIG_BAD_CONFIG, nullptr},
        {"no size", [](ScriptTarget &t) { t.sizeThrows = true; }, nullptr, nullptr,
         AUTOMIG_NO_TARGET_INFO, "QRM9126E"},
        {"no fence post", [](ScriptTarget &t) { t.fencePost = -1; }, nullptr, nullptr,
         AUTOMIG_NO_TARGET_INFO, nullptr},
        {"no usage", [](ScriptTarget &t) { t.thresholdFails = true; }, nullptr, nullptr,
         AUTOMIG_NO_TARGET_INFO, nullptr},
        {"no status file", [](ScriptTarget &t) { t.statusThrows = true; }, nullptr, nullptr,
         AUTOMIG_NO_TARGET_INFO, nullptr},
        {"no session", nullptr, [](TestAutoMig &e) { e.sessionRc = -50; }, nullptr,
         AUTOMIG_FAILED, nullptr},
        {"a hand-over fails", nullptr, nullptr,
         [](ScriptMigrators &m) {
             m.failAt = 1;
             m.failRc = 9;
         },
         AUTOMIG_FAILED, nullptr},
        {"a premigration hand-over fails", nullptr, nullptr,
         [](ScriptMigrators &m) {
             m.drop = 10;
             m.instant = true;
             m.failAt = 2;
             m.failRc = 9;
         },
         104, nullptr},
        {"the migrators report a failure", nullptr, nullptr,
         [](ScriptMigrators &m) { m.updateRc = 12; }, AUTOMIG_FAILED, nullptr},
        {"no status at the premigration phase",
         [](ScriptTarget &t) { t.poolStatusThrows = true; }, nullptr,
         [](ScriptMigrators &m) { m.drop = 10; }, AUTOMIG_NO_STATUS, "QRM9016E"},
        {"quota exhausted",
         [](ScriptTarget &t) {
             t.entry.m_quota = 1;
             t.migrated = 2048;
         },
         [](TestAutoMig &e) { e.realQuota = true; }, nullptr, AUTOMIG_QUOTA, nullptr},
        {"the list runs out without a scout", nullptr, nullptr,
         [](ScriptMigrators &m) { m.drop = 1; }, AUTOMIG_LIST_FAILED, nullptr},
    };
    for (const Case &c : cases) {
        writeFile(n.listPath(), list);
        ScriptTarget t(n.entry);
        if (c.target)
            c.target(t);
        Run r = runEngine(t, c.engine, c.migrators);
        EXPECT_EQ(c.rc, r.rc) << c.what << "\n" << r.messages;
        if (c.message != nullptr) {
            EXPECT_TRUE(has(r.messages, c.message)) << c.what << "\n" << r.messages;
        }
        if (c.rc != AUTOMIG_BAD_CONFIG) {
            EXPECT_EQ(c.rc, n.progressResult()) << c.what;
        }
    }

    // An empty fresh list ends the run with 100 and 9094.
    writeFile(n.listPath(), "");
    ScriptTarget empty(n.entry);
    empty.scout = [&] {
        writeFile(n.listPath(), "");
        return true;
    };
    Run r = runEngine(empty);
    EXPECT_EQ(AUTOMIG_EMPTY_LIST, r.rc);
    EXPECT_EQ(1, r.requests);
    EXPECT_TRUE(has(r.messages, "QRM9094W")) << r.messages;
    EXPECT_EQ(AUTOMIG_EMPTY_LIST, n.progressResult());

    // The file-system target without a scout: the bounded wait ends it.
    fs::remove(n.listPath());
    candidatesPoolSetWait(1);
    ThresholdMigrationTargetFS real(n.entry);
    r = Run();
    {
        Sess_o *session = nullptr;
        TestAutoMig engine(session, nullptr, real);
        r.messages = vudtest::messagesOf([&] { r.rc = engine.DoThresholdMigr(); });
    }
    candidatesPoolSetWait(CANDIDATES_WAIT_SECONDS);
    EXPECT_EQ(AUTOMIG_LIST_FAILED, r.rc) << r.messages;
    EXPECT_TRUE(has(r.messages, "QRM9918E")) << r.messages;
}

// Forked migrator processes of the migration controller that free a file's
// space as a stub would: the file is cut to nothing.
int noStart(const char *, void **ctx) {
    *ctx = nullptr;
    return 0;
}
int noReopen(void *, const char *) { return 0; }
int sameState(void *, const char *, const Attrib *) { return 0; }
int cutFile(void *, const char *path, uint32_t, Attrib *, int mode, int *errRc) {
    *errRc = 0;
    if (mode == AUTOMIG_MODE_MIGRATE && truncate(path, 0) != 0)
        *errRc = 5;
    return *errRc;
}
void noClose(void *) {}
void noEnd(void *, int) {}

void forkedMigratorsInner(EngineNode &n) {
    hsmSetMigratorsFactory(nullptr);
    MigratorOps ops;
    ops.start = noStart;
    ops.reopen = noReopen;
    ops.checkState = sameState;
    ops.migrate = cutFile;
    ops.closeSession = noClose;
    ops.end = noEnd;
    migratorSetOps(ops);
    // Fill the file system well above the low threshold.
    std::vector<std::string> names;
    std::string list;
    for (int i = 0; i < 10; i++) {
        std::string name = "big" + std::to_string(i);
        writeFile(n.fsName + "/" + name, std::string(512 * 1024, 'b'));
        list += formatCandidateLine(1, 512 * 1024, 0, name);
        names.push_back(name);
    }
    sync();
    int before = getCurrentThreshold(n.fsName.c_str());
    ASSERT_GT(before, 50);
    n.entry.m_lwm = before - 25;
    n.entry.m_hwm = before - 5;
    n.entry.m_premigPercent = 0;
    n.entry.writeConfig();
    // A status file with its summary record, nothing migrated yet.
    writeFile(n.fsName + "/.Tarnwell/status", std::string(FSMS_STATUS_SIZE, '\0'));
    writeFile(n.listPath(), list);
    ThresholdMigrationTargetFS target(n.entry);
    Run r;
    {
        Sess_o *session = nullptr;
        TestAutoMig engine(session, nullptr, target);
        r.messages = vudtest::messagesOf([&] { r.rc = engine.DoThresholdMigr(); });
    }
    EXPECT_EQ(0, r.rc) << r.messages;
    int after = getCurrentThreshold(n.fsName.c_str());
    EXPECT_LE(after, n.entry.m_lwm) << "from " << before;
    int cut = 0;
    for (const std::string &name : names)
        cut += fs::file_size(n.fsName + "/" + name) == 0 ? 1 : 0;
    EXPECT_GT(cut, 0);
    EXPECT_LT(cut, (int)names.size()) << "the run stops below the low threshold";
    hsmSetMigratorsFactory(scriptFactory);
}

void runInner(void (*inner)(EngineNode &)) {
    EngineNode n(getenv(kInnerVar));
    ASSERT_NO_FATAL_FAILURE(n.setUp());
    inner(n);
    n.tearDown();
}

void runOuter(const char *test) {
    if (getuid() != 0)
        GTEST_SKIP() << "needs root for loop mounts";
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty())
        GTEST_SKIP() << "no free loop device: " << freeLoop;
    char tmpl[] = "/tmp/vudautomigXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    int rc = vudtest::runIsolatedShowing({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell", root},
                                         {{kInnerVar, root}}, test);
    fs::remove_all(root);
    if (rc == 125)
        GTEST_SKIP() << "no private mount namespace";
    EXPECT_EQ(0, rc);
}

TEST(AutoMigEngine, PremigrationPhase) {
    if (getenv(kInnerVar) != nullptr)
        return runInner(premigrationPhaseInner);
    runOuter("AutoMigEngine.PremigrationPhase");
}

TEST(AutoMigEngine, SkippedCandidatesAndNoEligibleCandidate) {
    if (getenv(kInnerVar) != nullptr)
        return runInner(skippedCandidatesInner);
    runOuter("AutoMigEngine.SkippedCandidatesAndNoEligibleCandidate");
}

TEST(AutoMigEngine, ForkedMigratorsBringTheUsageBelowLow) {
    if (getenv(kInnerVar) != nullptr)
        return runInner(forkedMigratorsInner);
    runOuter("AutoMigEngine.ForkedMigratorsBringTheUsageBelowLow");
}

TEST(AutoMigEngine, ResultCodes) {
    if (getenv(kInnerVar) != nullptr)
        return runInner(resultCodesInner);
    runOuter("AutoMigEngine.ResultCodes");
}

} // namespace
