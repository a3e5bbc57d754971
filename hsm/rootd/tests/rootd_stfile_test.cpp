// A migration finished by the root daemon for a user that is not root: the
// daemon, its port mapper and the DMAPI broker run in a private network
// and mount namespace over a loop-mounted ext4 managed by the broker; a
// test user's process prepares its files through the user facade and
// finishes them through the daemon's stub-file procedure; a file the
// restore engine wrote back is made its stub the same way.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/partial_recall_loader.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/rootd/rootd_client.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/rootd_calls.h"
#include "testing/rootd_netns.h"
#include "testing/setid_child.h"
#include "testing/test_user.h"
#include "testing/managed_node.h"
#include "testing/mig_work_record.h"

using namespace vudtest;

namespace {

namespace fs = std::filesystem;

const long kNow = 1900000000;
long fixedClock() { return kNow; }

std::string pattern(size_t size, char seed) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(seed + i % 251);
    return s;
}

long long blocksOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

// Makes the mounted file system this node's managed one.
void configureNode(const std::string &mnt) {
    vudtest::configureManagedNode(mnt);
    fs::create_directories(mnt + "/.Tarnwell/logdir/translog1");
    std::system("chmod -R a+rX /etc/pelk/Tarnwell /usr/opk");
}

// A user's file of data, last changed long enough ago to be migrated.
std::string userFile(const std::string &mnt, const char *name, const std::string &data,
                     uid_t uid, gid_t gid) {
    std::string path = mnt + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << path;
    EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
    fsync(fd);
    close(fd);
    EXPECT_EQ(0, chown(path.c_str(), uid, gid));
    struct timespec t[2] = {{kNow - 1000, 0}, {kNow - 1000, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
    return path;
}

// The log of path's migration on this node.
std::string logOf(const std::string &mnt, const std::string &path) {
    xdsm_handle_t h{};
    if (handleSetWithPath(&h, path.c_str()) != 1)
        return "";
    char p[1024];
    bool ok = dmiTransFilePath(mnt.c_str(), 1, h, DMI_TRANS_MIG, p, sizeof p);
    handleFree(&h);
    return ok ? p : "";
}

// One finish the user asks for.
struct FinishCase {
    const char *name;
    int target;         // resStat of the finish step
    bool changeBetween; // the file is written between prepare and finish
    int rc, err;        // what dmiFinishMig returns
    int state;          // the file's state afterwards
    bool blocksDrop;    // its data is punched out
    // The stub (partial-recall mode) is prepared again and that migration
    // aborted: it must be the stub again, never resident over its holes.
    bool abortAgain;
};

const FinishCase kCases[] = {
    {"stub", DMI_FINISH_STUB, false, 0, 0, DMI_MIG_MIGRATED, true, false},
    {"premig", DMI_FINISH_PREMIGRATE, false, 0, 0, DMI_MIG_PREMIGRATED, false, false},
    {"changed", DMI_FINISH_STUB, true, -1, ECONNABORTED, DMI_MIG_RESIDENT, false, false},
    {"aborted", DMI_FINISH_ABORT, false, 0, 0, DMI_MIG_RESIDENT, false, false},
    {"restub", DMI_FINISH_STUB, false, 0, 0, DMI_MIG_MIGRATED, true, true},
};

// The user's part: prepare each file, change it where the case says, and
// finish it through the daemon.  0 when every check held.
int userPart(const std::string &mnt, const std::vector<std::string> &paths,
             const std::string &restored) {
    hsmSetWhoAmI("vudtest");
    XDSMAPI *f = XDSMAPI::getXDSMAPI();
    CHILD_CHECK(f->getRoot() == DM_FALSE);
    CHILD_CHECK(f->initService() == 1);
    dm_sessid_t sid = f->createSession(0, "stfile", 0);
    CHILD_CHECK(sid != 0);
    f->setSID(sid);
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    opts->dmSessionId = sid;
    optionsP = opts.get();
    activeMigrations list;
    dmiSetMigClock(fixedClock);
    int failures = 0;
    auto record = [&](size_t i) {
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        snprintf(rec->fsName, sizeof rec->fsName, "%s", mnt.c_str());
        snprintf(rec->path, sizeof rec->path, "%s", paths[i].c_str());
        rec->fd = -1;
        rec->sid = sid;
        rec->token = DM_NO_TOKEN;
        for (unsigned b = 0; b < sizeof rec->extObjId.bytes; b++)
            rec->extObjId.bytes[b] = static_cast<uint8_t>(0x40 + i + b);
        return rec;
    };
    for (size_t i = 0; i < paths.size(); ++i) {
        const FinishCase &c = kCases[i];
        std::unique_ptr<mkMigFile> rec = record(i);
        if (dmiPrepareMig(sid, rec.get()) != 0) {
            fprintf(stderr, "%s: prepare failed: %s\n", c.name, strerror(errno));
            ++failures;
            continue;
        }
        if (c.changeBetween) {
            int fd = open(paths[i].c_str(), O_WRONLY);
            CHILD_CHECK(fd >= 0);
            CHILD_CHECK(pwrite(fd, "changed", 7, 0) == 7);
            close(fd);
        }
        rec->resStat = c.target;
        rec->dataSize = 0;
        rec->flag1 = c.abortAgain ? DMI_FLAG_MODE_PARTIAL : DMI_FLAG_MODE_NORMAL;
        errno = 0;
        int rc = dmiFinishMig(sid, rec.get());
        int err = errno;
        dm_token_t toks[8];
        unsigned left = 99;
        f->getAllTokens(sid, 8, toks, &left);
        if (rc != c.rc || (rc != 0 && err != c.err) || left != 0 ||
            list.getActiveMigCount() != 0) {
            fprintf(stderr, "%s: finish rc %d errno %d (%s), %u events left, %d listed\n",
                    c.name, rc, err, strerror(err), left, list.getActiveMigCount());
            ++failures;
        }
        if (c.abortAgain) {
            std::unique_ptr<mkMigFile> again = record(i);
            if (dmiPrepareMig(sid, again.get()) != 0) {
                fprintf(stderr, "%s: second prepare failed: %s\n", c.name, strerror(errno));
                ++failures;
                continue;
            }
            again->resStat = DMI_FINISH_ABORT;
            if (dmiFinishMig(sid, again.get()) != 0) {
                fprintf(stderr, "%s: abort failed: %s\n", c.name, strerror(errno));
                ++failures;
            }
        }
    }
    // The restore engine's stub: a resident file becomes a stub through the
    // daemon, a second try finds it no longer resident.
    if (!restored.empty()) {
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        snprintf(rec->fsName, sizeof rec->fsName, "%s", mnt.c_str());
        snprintf(rec->path, sizeof rec->path, "%s", restored.c_str());
        rec->fd = -1;
        rec->token = DM_NO_TOKEN;
        for (unsigned b = 0; b < sizeof rec->extObjId.bytes; b++)
            rec->extObjId.bytes[b] = static_cast<uint8_t>(0x70 + b);
        if (dmiRestoreStub(sid, rec.get()) != 0) {
            fprintf(stderr, "restore: %s\n", strerror(errno));
            ++failures;
        }
        handleFree(&rec->handle);
        std::unique_ptr<mkMigFile> again(new mkMigFile{});
        memcpy(again->fsName, rec->fsName, sizeof again->fsName);
        memcpy(again->path, rec->path, sizeof again->path);
        again->token = DM_NO_TOKEN;
        errno = 0;
        if (dmiRestoreStub(sid, again.get()) != -1 || errno != EAGAIN) {
            fprintf(stderr, "restore again: errno %d\n", errno);
            ++failures;
        }
        handleFree(&again->handle);
        dm_token_t toks[8];
        unsigned left = 99;
        f->getAllTokens(sid, 8, toks, &left);
        if (left != 0) {
            fprintf(stderr, "restore: %u events left\n", left);
            ++failures;
        }
    }
    optionsP = nullptr;
    dmiSetMigClock(nullptr);
    f->destroySession(sid, 0);
    return failures == 0 ? 0 : 1;
}

// The daemon and the managed file system the user's migrations run on: the
// file system's state made by root (migration on), the user of the
// space-management group, the log directory root's alone (the user's
// transaction files are made and removed through the daemon).
void setUpNode(RootdNetns &ns, const TestUser &u, std::string *mnt) {
    *mnt = ns.addManagedFs();
    ASSERT_TRUE(ns.setUp("GROUPS " + u.name()));
    ASSERT_EQ(0, mount("none", "/usr/opk", "tmpfs", 0, "mode=0755"));
    ASSERT_NO_FATAL_FAILURE(configureNode(*mnt));
    // The daemon's change check stats through the cluster file system's
    // library: the build's stand-in.
    ns.addDaemonEnv("LD_LIBRARY_PATH=" + buildPath("/emulation/vrex"));
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);
    // In a child, so that this process keeps no facade of its own.
    const std::string m = *mnt;
    int rc = runInChild([&]() {
        XDSMAPI *f = XDSMAPI::getXDSMAPI();
        CHILD_CHECK(f->initService() == 1);
        dm_sessid_t sid = f->createSession(0, "stfileroot", 0);
        CHILD_CHECK(sid != 0);
        CHILD_CHECK(dmiCreateFSState(sid, m.c_str()) == 0);
        f->destroySession(sid, 1);
        return 0;
    });
    ASSERT_EQ(0, rc);
    ASSERT_EQ(0, chown((m + "/" + DMI_STATE_FILE_NAME).c_str(), 0, u.gid()));
    ASSERT_EQ(0, chmod((m + "/.Tarnwell/logdir").c_str(), 0700));
    ASSERT_EQ(0, chmod((m + "/.Tarnwell/logdir/translog1").c_str(), 0700));
}

TEST(RootdStFile, NonRootMigrationFinishedByTheDaemon) {
    if (!rootdInner()) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        MadeDirs made({"/usr/opk"});
        return runRootdInner("RootdStFile.NonRootMigrationFinishedByTheDaemon");
    }
    TestUser u("vstf");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    std::string mnt;
    ASSERT_NO_FATAL_FAILURE(setUpNode(ns, u, &mnt));
    std::string logDir = mnt + "/.Tarnwell/logdir/translog1";
    int rc;

    std::vector<std::string> paths, data;
    std::vector<long long> blocksBefore;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
        data.push_back(pattern(1 << 20, static_cast<char>('a' + i)));
        paths.push_back(userFile(mnt, kCases[i].name, data.back(), u.uid(), u.gid()));
        blocksBefore.push_back(blocksOf(paths.back()));
        ASSERT_GE(blocksBefore.back(), 2048) << paths.back();
    }

    std::string restored = userFile(mnt, "restored", pattern(1 << 20, 'r'), u.uid(), u.gid());
    long long restoredBlocks = blocksOf(restored);
    rc = runInChild([&]() {
        if (!becomeUser(u.uid(), u.gid()))
            return 2;
        return userPart(mnt, paths, restored);
    });
    EXPECT_EQ(0, rc);

    EXPECT_LT(blocksOf(restored), restoredBlocks / 8) << "the restored file is no stub";
    EXPECT_TRUE(fs::is_empty(logDir)) << "a transaction file stays";

    // What root sees of each file afterwards.
    for (size_t i = 0; i < paths.size(); ++i) {
        const FinishCase &c = kCases[i];
        std::string p = paths[i];
        int state = runInChild([&]() {
            // Statuses 90 and up: no state could be read.
            XDSMAPI *f = XDSMAPI::getXDSMAPI();
            if (f->initService() != 1)
                return 90;
            dm_sessid_t sid = f->createSession(0, "stfilecheck", 0);
            if (sid == 0)
                return 91;
            xdsm_handle_t h{};
            if (handleSetWithPath(&h, p.c_str()) != 1)
                return 92;
            int s = dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr);
            handleFree(&h);
            f->destroySession(sid, 1);
            return s < 0 ? 99 : s;
        });
        EXPECT_EQ(c.state, state) << c.name;
        std::string log = logOf(mnt, p);
        EXPECT_FALSE(log.empty()) << c.name;
        EXPECT_NE(0, access(log.c_str(), F_OK)) << c.name << ": the log stays " << log;
        long long blocks = blocksOf(p);
        if (c.blocksDrop)
            EXPECT_LT(blocks, blocksBefore[i] / 8) << c.name;
        else
            EXPECT_EQ(blocksBefore[i], blocks) << c.name;
        if (!c.blocksDrop) {
            std::string want = data[i];
            if (c.changeBetween)
                memcpy(&want[0], "changed", 7);
            EXPECT_TRUE(rootdReadFile(p) == want) << c.name << ": the data differs";
        }
    }
}

// A file the user writes again within the second of its prepare: its
// whole-second times are still the prepare's.  Each case overwrites the
// file from its start, opened with flags, once it is prepared or, with
// inPrepare, within the prepare, right after the stat that gives the
// status its nanoseconds (so they are older than the status's).
struct AgainCase {
    const char *name;
    size_t newSize;
    int flags;
    bool inPrepare;
};

const AgainCase kAgain[] = {
    {"same size", 256 << 10, 0, false},
    {"longer", 320 << 10, 0, false},
    {"shorter", 128 << 10, O_TRUNC, false},
    {"same size, between the prepare's stat and status", 256 << 10, 0, true},
};
constexpr size_t kAgainOldSize = 256 << 10;

bool writeAt0(const std::string &path, const std::string &data, int flags) {
    int fd = open(path.c_str(), O_WRONLY | flags);
    bool ok =
        fd >= 0 && pwrite(fd, data.data(), data.size(), 0) == static_cast<ssize_t>(data.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// The change check's stat call that, once armed, writes the file after it.
struct StatThenWrite {
    static std::string path, data;
    static int flags;
    static bool armed;
    static int stat(const char *p, struct stat *st) {
        int rc = lstat(p, st);
        if (armed && path == p) {
            armed = false;
            if (!writeAt0(path, data, flags))
                fprintf(stderr, "the write within the prepare failed\n");
        }
        return rc;
    }
};
std::string StatThenWrite::path, StatThenWrite::data;
int StatThenWrite::flags;
bool StatThenWrite::armed;

// The user's part with immediate migration on: each file is written,
// prepared and written again within one second, and the daemon's finish
// must refuse the stub (103) and leave the new bytes resident; a second
// run then makes the file a stub.  0 when every check held.
int againPart(const std::string &mnt, const std::vector<std::string> &paths) {
    hsmSetWhoAmI("vudtest");
    XDSMAPI *f = XDSMAPI::getXDSMAPI();
    CHILD_CHECK(f->getRoot() == DM_FALSE);
    CHILD_CHECK(f->initService() == 1);
    dm_sessid_t sid = f->createSession(0, "stfileagain", 0);
    CHILD_CHECK(sid != 0);
    f->setSID(sid);
    mpPoolInit();
    std::unique_ptr<clientOptions> opts(
        new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
    opts->dmSessionId = sid;
    opts->hsmenableimmediatemigrate = 1;
    optionsP = opts.get();
    dmiSetMigStatFn(StatThenWrite::stat);
    int failures = 0;
    uint8_t seed = 0x10;
    auto record = [&](const std::string &path) {
        std::unique_ptr<mkMigFile> rec = vudtest::newMigWorkRecord(mnt, path, sid);
        seed++;
        for (unsigned b = 0; b < sizeof rec->extObjId.bytes; b++)
            rec->extObjId.bytes[b] = static_cast<uint8_t>(seed + b);
        return rec;
    };
    auto eventsLeft = [&]() {
        dm_token_t toks[8];
        unsigned left = 99;
        f->getAllTokens(sid, 8, toks, &left);
        return left;
    };
    for (size_t i = 0; i < paths.size(); ++i) {
        const AgainCase &c = kAgain[i];
        const std::string &path = paths[i];
        const std::string older = pattern(kAgainOldSize, static_cast<char>('c' + i));
        const std::string newer = pattern(c.newSize, static_cast<char>('n' + i));
        bool sameSecond = false, failed = false;
        for (int attempt = 0; attempt < 5 && !sameSecond && !failed; attempt++) {
            // Begin some milliseconds into a second (the file times' clock
            // runs a tick behind), so that the write, the prepare and the
            // write again fall in it.
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            usleep(static_cast<useconds_t>((1000000000L - now.tv_nsec) / 1000 + 20000));
            CHILD_CHECK(writeAt0(path, older, O_TRUNC));
            std::unique_ptr<mkMigFile> rec = record(path);
            StatThenWrite::path = path;
            StatThenWrite::data = newer;
            StatThenWrite::flags = c.flags;
            StatThenWrite::armed = c.inPrepare;
            if (dmiPrepareMig(sid, rec.get()) != 0) {
                fprintf(stderr, "%s: prepare failed: %s\n", c.name, strerror(errno));
                return 1;
            }
            CHILD_CHECK(!StatThenWrite::armed);
            if (!c.inPrepare)
                CHILD_CHECK(writeAt0(path, newer, c.flags));
            struct stat st;
            CHILD_CHECK(stat(path.c_str(), &st) == 0);
            sameSecond = static_cast<uint64_t>(st.st_mtime) == rec->st.mtimeSec &&
                         static_cast<uint64_t>(st.st_ctime) == rec->st.ctimeSec;
            rec->resStat = DMI_FINISH_STUB;
            rec->dataSize = 0;
            rec->flag1 = DMI_FLAG_MODE_NORMAL;
            errno = 0;
            int rc = dmiFinishMig(sid, rec.get());
            int err = errno;
            CHILD_CHECK(stat(path.c_str(), &st) == 0);
            if (rc == 0 || st.st_blocks < static_cast<blkcnt_t>(c.newSize / 512)) {
                // A stub is not read here: no recall daemon would answer.
                fprintf(stderr, "%s: the changed file became a stub: the new write was lost\n",
                        c.name);
                failed = true;
            } else if (err != ECONNABORTED) {
                fprintf(stderr, "%s: finish errno %d (%s), not 103\n", c.name, err,
                        strerror(err));
                failed = true;
            } else if (rootdReadFile(path) != newer) {
                fprintf(stderr, "%s: the file's bytes are not the new write's\n", c.name);
                failed = true;
            }
            if (unsigned left = eventsLeft()) {
                fprintf(stderr, "%s: %u events left\n", c.name, left);
                failed = true;
            }
        }
        if (failed) {
            ++failures;
            continue;
        }
        if (!sameSecond) {
            fprintf(stderr, "%s: no try kept the write again within the prepare's second\n",
                    c.name);
            ++failures;
            continue;
        }
        // Unchanged since its prepare, the file now becomes a stub of its
        // new bytes.
        std::unique_ptr<mkMigFile> rec = record(path);
        if (dmiPrepareMig(sid, rec.get()) != 0) {
            fprintf(stderr, "%s: second prepare failed: %s\n", c.name, strerror(errno));
            ++failures;
            continue;
        }
        rec->resStat = DMI_FINISH_STUB;
        rec->dataSize = 0;
        rec->flag1 = DMI_FLAG_MODE_NORMAL;
        if (dmiFinishMig(sid, rec.get()) != 0) {
            fprintf(stderr, "%s: the unchanged file was not made a stub: %s\n", c.name,
                    strerror(errno));
            ++failures;
        }
        struct stat st;
        CHILD_CHECK(stat(path.c_str(), &st) == 0);
        if (st.st_size != static_cast<off_t>(c.newSize) || st.st_blocks != 0) {
            fprintf(stderr, "%s: the stub has size %lld and %lld blocks\n", c.name,
                    static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks));
            ++failures;
        }
    }
    optionsP = nullptr;
    dmiSetMigStatFn(nullptr);
    f->destroySession(sid, 0);
    return failures == 0 ? 0 : 1;
}

// With immediate migration a user's file may be prepared within the second
// of its last write and written again within that same second, of the same
// size or another: the daemon's check before the stub must see the change.
TEST(RootdStFile, AFileWrittenAgainWithinThePrepareSecondKeepsItsNewBytes) {
    if (!rootdInner()) {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root";
        MadeDirs made({"/usr/opk"});
        return runRootdInner("RootdStFile.AFileWrittenAgainWithinThePrepareSecondKeepsItsNewBytes");
    }
    TestUser u("vsta");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    std::string mnt;
    ASSERT_NO_FATAL_FAILURE(setUpNode(ns, u, &mnt));
    std::vector<std::string> paths;
    for (size_t i = 0; i < sizeof kAgain / sizeof kAgain[0]; ++i) {
        std::string name = "again" + std::to_string(i);
        paths.push_back(userFile(mnt, name.c_str(), pattern(kAgainOldSize, 'a'), u.uid(),
                                 u.gid()));
    }
    int rc = runInChild([&]() {
        if (!becomeUser(u.uid(), u.gid()))
            return 2;
        return againPart(mnt, paths);
    });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(fs::is_empty(mnt + "/.Tarnwell/logdir/translog1")) << "a transaction file stays";
}

// A partial-recall message names a regular file: a user's FIFO on a managed
// file system, which the daemon (and the library it hands the path to) would
// open for reading and wait on for a writer, is refused at once, and the
// daemon goes on serving.
TEST(RootdStFile, PartialRecallOfAFifoIsRefused) {
    if (!rootdInner()) {
        MadeDirs made({"/usr/opk"});
        return runRootdInner("RootdStFile.PartialRecallOfAFifoIsRefused");
    }
    TestUser u("vrff");
    ASSERT_TRUE(u.ok()) << u.why();
    RootdNetns ns;
    std::string mnt = ns.addManagedFs();
    ASSERT_TRUE(ns.setUp("GROUPS " + u.name()));
    ASSERT_EQ(0, mount("none", "/usr/opk", "tmpfs", 0, "mode=0755"));
    ASSERT_NO_FATAL_FAILURE(configureNode(mnt));
    ns.addDaemonEnv("LD_LIBRARY_PATH=" + buildPath("/emulation/vrex"));
    // The partial-recall library where the daemon loads it, in this
    // namespace only: a tmpfs over the deepest directory of its path that
    // is there, the rest made on it.
    fs::path top = fs::path(PFR_LIBRARY_PATH).parent_path();
    while (!fs::exists(top) && top.has_parent_path() && top != top.root_path())
        top = top.parent_path();
    ASSERT_NE(top, top.root_path());
    ASSERT_EQ(0, mount("none", top.c_str(), "tmpfs", 0, "mode=0755"));
    fs::create_directories(fs::path(PFR_LIBRARY_PATH).parent_path());
    fs::copy_file(buildPath("/emulation/quendor/libQuendor.so"), PFR_LIBRARY_PATH);
    chmod(PFR_LIBRARY_PATH, 0755);
    const std::string fifo = mnt + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
    ASSERT_EQ(0, chown(fifo.c_str(), u.uid(), u.gid()));
    ASSERT_EQ(ns.startDaemon(), 0);
    ASSERT_GT(ns.waitDaemonReady(), 0);

    pid_t asker = fork();
    if (asker == 0) {
        if (!becomeUser(u.uid(), u.gid()))
            _exit(2);
        errno = 0;
        int rc = rpcPfrMsg(fifo.c_str(), 0, 1);
        _exit(rc == -1 && errno == EINVAL ? 0 : 1);
    }
    ASSERT_GT(asker, 0);
    usleep(500 * 1000);
    // Root's null call is answered meanwhile.
    int fd = rootdConnect(rootdPort());
    ASSERT_GE(fd, 0);
    std::string call = rootdCallRecord(7, 0);
    ASSERT_EQ((ssize_t)call.size(), send(fd, call.data(), call.size(), MSG_NOSIGNAL));
    EXPECT_EQ(1, rootdReadReply(fd, 3000)) << "the daemon waits on the FIFO";
    close(fd);
    // Whatever happened, a writer lets a waiting open go.
    int w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(asker, &status, WNOHANG) == 0; ++i) {
        if (w < 0)
            w = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        usleep(50 * 1000);
    }
    if (w >= 0)
        close(w);
    if (waitpid(asker, &status, WNOHANG) == 0) {
        kill(asker, SIGKILL);
        waitpid(asker, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the message was not refused";
}

} // namespace
