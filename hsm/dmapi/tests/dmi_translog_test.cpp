// Transaction files and their recovery in the DMAPI layer's in-process
// mode over a directory of its own: names, creation by program, removal,
// the recovery of a file system's logs by the state of each file.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <chrono>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <thread>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/common/program_identity.h"
#include "testing/sanitizers.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/stub_queue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolated_rerun.h"

namespace {

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void writeBytes(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

TEST(TransLogNames, KindAndHandleFromTheName) {
    struct Case {
        const char *name;
        int kind;
        std::string bytes; // the handle the name gives; empty: none
    } cases[] = {
        {"0A1B.mig", DMI_TRANS_MIG, std::string("\x0A\x1B", 2)},
        {"0a1b.rec", DMI_TRANS_REC, std::string("\x0A\x1B", 2)},
        {"X.rec", DMI_TRANS_REC, ""},   // a raw-content log: the name gives nothing
        {"0A1.mig", DMI_TRANS_MIG, ""}, // odd number of digits
        {".mig", DMI_TRANS_MIG, ""},
        {"0A1G.mig", DMI_TRANS_MIG, ""},
        {"0A1B.MIG", 0, ""},
        {"0A1B.migx", 0, ""},
        {"0A1B", 0, ""},
        {"notes.txt", 0, ""},
        {"a.b.mig", DMI_TRANS_MIG, ""},
        {"", 0, ""},
    };
    for (const Case &c : cases) {
        uint8_t buffer[DMI_TRANS_MAX_CONTENT];
        size_t len = 77;
        EXPECT_EQ(c.kind, dmiTransParseName(c.name, strlen(c.name), buffer, &len)) << c.name;
        EXPECT_EQ(c.bytes.size(), len) << c.name;
        if (len == c.bytes.size() && len > 0) {
            EXPECT_EQ(0, memcmp(buffer, c.bytes.data(), len)) << c.name;
        }
    }
    // 64 digits fill the buffer; 66 name no handle and write nothing past it.
    std::string full(64, 'F');
    uint8_t room[DMI_TRANS_MAX_CONTENT + 4];
    memset(room, 0, sizeof room);
    size_t len = 0;
    EXPECT_EQ(DMI_TRANS_MIG, dmiTransParseName((full + ".mig").c_str(), 68, room, &len));
    EXPECT_EQ(32u, len);
    EXPECT_EQ(0, room[32]);
    std::string over(66, 'F');
    EXPECT_EQ(DMI_TRANS_MIG, dmiTransParseName((over + ".mig").c_str(), 70, room, &len));
    EXPECT_EQ(0u, len);
    EXPECT_EQ(0, room[32]);

    // Paths: the handle's plain text; a handle of more than 32 bytes has none.
    uint8_t h2[2] = {0x0A, 0x1B};
    xdsm_handle_t h{h2, 2};
    char path[256];
    ASSERT_TRUE(dmiTransFilePath("/srv/hsmvol1", 3, h, DMI_TRANS_MIG, path, sizeof path));
    EXPECT_STREQ("/srv/hsmvol1/.Tarnwell/logdir/translog3/0A1B.mig", path);
    ASSERT_TRUE(dmiTransFilePath("/srv/hsmvol1", 3, h, 7, path, sizeof path));
    EXPECT_STREQ("/srv/hsmvol1/.Tarnwell/logdir/translog3/0A1B.rec", path);
    uint8_t big[33] = {};
    xdsm_handle_t hb{big, sizeof big};
    EXPECT_FALSE(dmiTransFilePath("/srv/hsmvol1", 3, hb, DMI_TRANS_MIG, path, sizeof path));
    // A path that does not fit is refused, not cut.
    char small[40];
    EXPECT_FALSE(dmiTransFilePath("/srv/hsmvol1", 3, h, DMI_TRANS_MIG, small, sizeof small));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

// A directory managed by the layer in-process, a session and an option
// object of our own.
class TransLog : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        dmemu_set_mode(DMEMU_INPROCESS);
        char d[] = "/tmp/translog_XXXXXX", st[] = "/tmp/translogst_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(d));
        ASSERT_NE(nullptr, mkdtemp(st));
        fs = d;
        store = st;
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(fs.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(0, mkdir((fs + "/.Tarnwell").c_str(), 0755));
        ASSERT_EQ(0, mkdir((fs + "/.Tarnwell/logdir").c_str(), 02770));
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        static dm_sessid_t nextId = 0x7E000000;
        ASSERT_EQ(0, dmemu_set_next_sid(nextId += 0x100));
        sid = facade->createSession(0, "translog test", 0);
        ASSERT_NE(0u, sid);
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        optionsP = opts.get();
        hsmSetWhoAmI("vudtest");
        node = getMyInstanceNo();
        char dir[512];
        ASSERT_TRUE(dmiTransDirPath(fs.c_str(), node, dir, sizeof dir));
        transDir = dir;
    }
    void TearDown() override {
        if (fs.empty())
            return;
        optionsP = savedOptions;
        for (xdsm_handle_t &h : handles)
            handleFree(&h);
        facade->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        std::string cmd = "rm -rf '" + fs + "' '" + store + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // A file with data and its handle (kept for the fixture's life).
    xdsm_handle_t file(const std::string &name, const std::string &data = std::string(8192, 'd')) {
        std::string p = fs + "/" + name;
        writeBytes(p, data);
        xdsm_handle_t h{};
        EXPECT_EQ(1, handleSetWithPath(&h, p.c_str())) << strerror(errno);
        handles.push_back(h);
        return h;
    }
    // The names in the transaction directory ending in ending, by inode.
    std::map<ino_t, std::string> transNamesEndingIn(const char *ending) const {
        std::map<ino_t, std::string> out;
        const size_t k = strlen(ending);
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(transDir, ec)) {
            std::string n = e.path().filename().string();
            struct stat st;
            if (n.size() > k && n.compare(n.size() - k, k, ending) == 0 &&
                lstat(e.path().c_str(), &st) == 0)
                out[st.st_ino] = n;
        }
        return out;
    }
    // The handles of two queues of files of n each ("a<i>", "b<i>").
    void twoQueues(size_t n, std::vector<xdsm_handle_t> &first, std::vector<xdsm_handle_t> &second) {
        for (size_t i = 0; i < n; i++) {
            first.push_back(file("a" + std::to_string(i)));
            second.push_back(file("b" + std::to_string(i)));
        }
    }
    // The migration log of each file made, then handed to remove (removed
    // at once, or soon).
    void logsMadeThenRemoved(std::vector<xdsm_handle_t> &files,
                             int (*remove)(const char *, xdsm_handle_t &, int)) {
        for (xdsm_handle_t &h : files)
            ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
        for (xdsm_handle_t &h : files)
            ASSERT_EQ(0, remove(fs.c_str(), h, DMI_TRANS_MIG));
    }
    std::unique_ptr<mkMigFile> work(xdsm_handle_t h) {
        std::unique_ptr<mkMigFile> rec(new mkMigFile{});
        rec->sid = sid;
        rec->handle = h;
        rec->token = DM_NO_TOKEN;
        return rec;
    }
    // The record of a file: state resStat, in progress or not.
    void putRecord(xdsm_handle_t h, int resStat, int inProgress) {
        std::unique_ptr<mkMigFile> rec = work(h);
        rec->resStat = resStat;
        rec->inProgress = inProgress;
        rec->fileSize = 8192;
        rec->extObjId.bytes[0] = 0x42;
        ASSERT_EQ(0, dmiSetDMAttrib(rec.get(), 0)) << strerror(errno);
    }
    int state(xdsm_handle_t h) { return dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr); }
    // The log of h as a maker that died leaves it: named, empty, its lock
    // free.
    void leftByADeadMaker(xdsm_handle_t h, int kind) {
        ASSERT_TRUE(mkdir(transDir.c_str(), 02770) == 0 || errno == EEXIST);
        writeBytes(logOf(h, kind), "");
    }
    std::string logOf(xdsm_handle_t h, int kind) {
        char p[512];
        EXPECT_TRUE(dmiTransFilePath(fs.c_str(), node, h, kind, p, sizeof p));
        return p;
    }
    int regionFlags(xdsm_handle_t h) {
        dm_region_t *regions = nullptr;
        unsigned count = 0;
        if (dmiGetManagedRegions(sid, h, DM_NO_TOKEN, &regions, &count) != 0)
            return -1;
        int flags = count > 0 ? static_cast<int>(regions[0].rg_flags) : 0;
        vudFree(regions, __FILE_NAME__, __LINE__);
        return flags;
    }
    long long blocks(const std::string &name) {
        struct stat st;
        return stat((fs + "/" + name).c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks)
                                                         : -1;
    }

    std::string fs, store, transDir;
    int16_t node = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
    std::vector<xdsm_handle_t> handles;
};

TEST_F(TransLog, CreatedByProgramAndRemoved) {
    xdsm_handle_t h = file("a");
    std::string mig = logOf(h, DMI_TRANS_MIG), rec = logOf(h, DMI_TRANS_REC);
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
    struct stat st;
    ASSERT_EQ(0, lstat(mig.c_str(), &st));
    EXPECT_EQ(0, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // Programs other than the migrators accept an existing log.
    EXPECT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_REC));
    EXPECT_TRUE(exists(rec));
    EXPECT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_REC));
    hsmSetWhoAmI("vudmigrate");
    errno = 0;
    EXPECT_EQ(-1, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_EQ(EEXIST, errno);
    hsmSetWhoAmI("vudtest");

    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_FALSE(exists(mig));
    EXPECT_TRUE(exists(rec));
    // A removal that finds nothing is no failure.
    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));

    // A link planted in the log's place is never followed, for any program.
    std::string target = fs + "/planted";
    ASSERT_EQ(0, symlink(target.c_str(), mig.c_str()));
    EXPECT_EQ(-1, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_FALSE(exists(target));
    ASSERT_EQ(0, unlink(mig.c_str()));

    // Without the option block nothing is created.
    optionsP = nullptr;
    EXPECT_EQ(-1, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_FALSE(exists(mig));
}

TEST_F(TransLog, ThresholdMigrationUsesAndReplenishesSpares) {
    hsmSetWhoAmI("vudautomig");
    opts->maxmigrators = 3;
    std::string logdir = fs + "/.Tarnwell/logdir";
    for (int n = 1; n <= 3; n++) {
        int fd =
            open((logdir + "/.mig" + std::to_string(n)).c_str(), O_CREAT | O_EXCL | O_RDONLY, 0660);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    xdsm_handle_t h = file("a");
    std::string mig = logOf(h, DMI_TRANS_MIG);
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_TRUE(exists(mig));
    EXPECT_FALSE(exists(logdir + "/.mig1"));
    EXPECT_TRUE(exists(logdir + "/.mig2"));
    errno = 0;
    EXPECT_EQ(-1, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_EQ(EEXIST, errno);
    EXPECT_TRUE(exists(logdir + "/.mig2")); // not used up by the refused one
    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_FALSE(exists(mig));
    EXPECT_TRUE(exists(logdir + "/.mig1"));

    // No spare left: the log is created directly.
    for (int n = 1; n <= 3; n++)
        unlink((logdir + "/.mig" + std::to_string(n)).c_str());
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
    EXPECT_TRUE(exists(mig));
}

// One log per state: what recovery does to each file and to its log.
TEST_F(TransLog, RecoveryByStateAndKind) {
    std::string data(8192, 'd');
    xdsm_handle_t inMig = file("inmig", data);   // state 10, .mig: resident again
    xdsm_handle_t inMigRead = file("inmigread"); // state 10 with a read region, .mig: refused
    xdsm_handle_t inRec = file("inrec");         // state 10, .rec: a stub again
    xdsm_handle_t cancelled = file("cancelled"); // state 12, .mig: left alone
    xdsm_handle_t stub = file("stub");           // state 2, .mig: left alone
    putRecord(inMig, DMI_MIG_RESIDENT, 1);
    putRecord(inMigRead, DMI_MIG_RESIDENT, 1);
    ASSERT_EQ(0, dmiSetMngRegion(sid, inMigRead, DM_NO_TOKEN, 0, 7));
    putRecord(inRec, DMI_MIG_MIGRATED, 1);
    ASSERT_EQ(0, dmiSetMngRegion(sid, inRec, DM_NO_TOKEN, 0, 7));
    putRecord(cancelled, DMI_MIG_RECALL_CANCELLED, 1);
    putRecord(stub, DMI_MIG_MIGRATED, 0);
    ASSERT_EQ(DMI_MIG_IN_PROGRESS, state(inMig));
    ASSERT_EQ(DMI_MIG_RECALL_CANCELLED, state(cancelled));
    for (xdsm_handle_t h : {inMig, inMigRead, cancelled, stub})
        ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(h, DMI_TRANS_MIG));
    ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(inRec, DMI_TRANS_REC));
    // A 40-byte log and a log whose name names no handle stay untouched.
    writeBytes(transDir + "/" + std::string(8, 'A') + ".mig", std::string(40, 'x'));
    writeBytes(transDir + "/ZZ.mig", "");
    writeBytes(transDir + "/notes.txt", "");

    ASSERT_EQ(0, dmiTransRecoverFS(sid, fs.c_str(), node, nullptr)) << strerror(errno);

    EXPECT_EQ(DMI_MIG_RESIDENT, state(inMig));
    EXPECT_FALSE(exists(logOf(inMig, DMI_TRANS_MIG)));
    std::ifstream in(fs + "/inmig", std::ios::binary);
    std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data, back);

    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(inMigRead));
    EXPECT_TRUE(exists(logOf(inMigRead, DMI_TRANS_MIG)));

    EXPECT_EQ(DMI_MIG_MIGRATED, state(inRec));
    EXPECT_FALSE(exists(logOf(inRec, DMI_TRANS_REC)));
    EXPECT_EQ(0, blocks("inrec"));
    std::unique_ptr<mkMigFile> r = work(inRec);
    ASSERT_EQ(0, dmiGetDMAttrib(r.get()));
    EXPECT_EQ(0u, r->dataSize);
    EXPECT_EQ(0, r->inProgress);

    EXPECT_EQ(DMI_MIG_RECALL_CANCELLED, state(cancelled));
    EXPECT_FALSE(exists(logOf(cancelled, DMI_TRANS_MIG)));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(stub));
    EXPECT_FALSE(exists(logOf(stub, DMI_TRANS_MIG)));
    EXPECT_GT(blocks("stub"), 0); // nothing punched: it needed no repair

    EXPECT_TRUE(exists(transDir + "/" + std::string(8, 'A') + ".mig"));
    EXPECT_TRUE(exists(transDir + "/ZZ.mig"));
    EXPECT_TRUE(exists(transDir + "/notes.txt"));
}

// A daemon started again recovers only what dead processes left: a log
// its living maker holds (a migration or a recall that goes on) keeps its
// file's mark and stays, in both variants, and is recovered once its maker
// is gone; a recall log whose dying worker lets go within moments is
// waited for; a log made through the root daemon for a user (no lock of
// its maker) is recovered as it stands.
TEST_F(TransLog, RecoveryLeavesTheLogsOfLivingMakers) {
    struct Variant {
        const char *name;
        int (*recover)(uint64_t, const char *, int16_t);
    };
    const Variant variants[] = {
        {"streaming", [](uint64_t s, const char *f, int16_t n) { return dmiTransRecoverFS_62(s, f, n); }},
        {"snapshot",
         [](uint64_t s, const char *f, int16_t n) { return dmiTransRecoverFS_63(s, f, n, nullptr); }},
    };
    // A shared lock on the log, as its maker holds it.
    auto hold = [](const std::string &log) {
        int fd = open(log.c_str(), O_RDONLY);
        EXPECT_GE(fd, 0) << log;
        EXPECT_EQ(0, flock(fd, LOCK_SH));
        return fd;
    };
    int round = 0;
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.name);
        const std::string n = std::to_string(round++);
        xdsm_handle_t live = file("live" + n);     // .mig held: left
        xdsm_handle_t user = file("user" + n);     // .mig of a user's run: recovered
        xdsm_handle_t dying = file("dying" + n);   // .rec held 300 ms: waited for
        putRecord(live, DMI_MIG_RESIDENT, 1);
        putRecord(user, DMI_MIG_RESIDENT, 1);
        putRecord(dying, DMI_MIG_MIGRATED, 1);
        ASSERT_EQ(0, dmiSetMngRegion(sid, dying, DM_NO_TOKEN, 0, 7));
        for (xdsm_handle_t h : {live, user})
            ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(h, DMI_TRANS_MIG));
        ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(dying, DMI_TRANS_REC));
        ASSERT_EQ(0, chown(logOf(user, DMI_TRANS_MIG).c_str(), 4321, 4321));
        int holder = hold(logOf(live, DMI_TRANS_MIG));
        int worker = hold(logOf(dying, DMI_TRANS_REC));
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            usleep(300 * 1000);
            _exit(0);
        }
        close(worker); // the lock stays with the child's copy until it ends

        ASSERT_EQ(0, v.recover(sid, fs.c_str(), node)) << strerror(errno);
        int status = 0;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(live)) << "a living migration's mark was undone";
        EXPECT_TRUE(exists(logOf(live, DMI_TRANS_MIG)));
        EXPECT_EQ(DMI_MIG_RESIDENT, state(user));
        EXPECT_FALSE(exists(logOf(user, DMI_TRANS_MIG)));
        EXPECT_EQ(DMI_MIG_MIGRATED, state(dying));
        EXPECT_EQ(7, regionFlags(dying));
        EXPECT_FALSE(exists(logOf(dying, DMI_TRANS_REC)));

        // Its maker gone, the next recovery takes it.
        close(holder);
        ASSERT_EQ(0, v.recover(sid, fs.c_str(), node));
        EXPECT_EQ(DMI_MIG_RESIDENT, state(live));
        EXPECT_FALSE(exists(logOf(live, DMI_TRANS_MIG)));
    }

    // A recall log whose worker lives past the wait stays with its mark.
    xdsm_handle_t recalling = file("recalling");
    putRecord(recalling, DMI_MIG_MIGRATED, 1);
    ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(recalling, DMI_TRANS_REC));
    int worker = hold(logOf(recalling, DMI_TRANS_REC));
    ASSERT_EQ(0, dmiTransRecoverFS_63(sid, fs.c_str(), node, nullptr));
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(recalling));
    EXPECT_TRUE(exists(logOf(recalling, DMI_TRANS_REC)));
    close(worker);
}

// A stub prepared for migration again (partial recall mode) keeps holes
// beyond its head: its recovery puts the stub record back instead of
// dropping it, which would let the holes read as data.
TEST_F(TransLog, RecoveryOfAPreparedStubKeepsTheStub) {
    xdsm_handle_t h = file("s");
    putRecord(h, DMI_MIG_MIGRATED, 1);
    ASSERT_EQ(0, dmiSetMngRegion(sid, h, DM_NO_TOKEN, 0, 7));
    ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(h, DMI_TRANS_MIG));
    ASSERT_EQ(DMI_MIG_IN_PROGRESS, state(h));
    ASSERT_EQ(0, dmiTransRecoverFS_63(sid, fs.c_str(), node, nullptr));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(h));
    EXPECT_EQ(7, regionFlags(h));
    EXPECT_FALSE(exists(logOf(h, DMI_TRANS_MIG)));
}

TEST_F(TransLog, RawContentLogsAndVanishedFiles) {
    xdsm_handle_t h = file("raw");
    putRecord(h, DMI_MIG_RESIDENT, 1);
    // A log of the second form: its content is the handle, the name says nothing.
    ASSERT_EQ(0, mkdir(transDir.c_str(), 02770));
    writeBytes(transDir + "/X.mig", std::string(static_cast<char *>(h.hanp), h.hlen));
    // A log whose file was deleted.
    xdsm_handle_t gone = file("gone");
    ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(gone, DMI_TRANS_MIG));
    ASSERT_EQ(0, unlink((fs + "/gone").c_str()));

    cSyncObjectMutex mutex;
    ASSERT_EQ(0, dmiTransRecoverFS_63(sid, fs.c_str(), node, &mutex));
    EXPECT_EQ(DMI_MIG_RESIDENT, state(h));
    EXPECT_FALSE(exists(transDir + "/X.mig"));
    EXPECT_FALSE(exists(logOf(gone, DMI_TRANS_MIG)));
    // The mutex is free again.
    EXPECT_EQ(0, pthread_mutex_trylock(&mutex.m_mutex));
    pthread_mutex_unlock(&mutex.m_mutex);
}

TEST_F(TransLog, MissingDirectoryByVariant) {
    EXPECT_EQ(-1, dmiTransRecoverFS_62(sid, fs.c_str(), 77));
    EXPECT_EQ(0, dmiTransRecoverFS_63(sid, fs.c_str(), 77, nullptr));
    opts->hsmprogressivedaemonstart = 1;
    EXPECT_EQ(0, dmiTransRecoverFS(sid, fs.c_str(), 77, nullptr));
    opts->hsmprogressivedaemonstart = 0;
    EXPECT_EQ(-1, dmiTransRecoverFS(sid, fs.c_str(), 77, nullptr));
    optionsP = nullptr;
    EXPECT_EQ(-1, dmiTransRecoverFS(sid, fs.c_str(), 77, nullptr));
}

// Every event recovery creates is answered once, also when the right
// cannot be had.
TEST_F(TransLog, RecoveryAnswersItsEventsOnFailure) {
    xdsm_handle_t h = file("busy");
    putRecord(h, DMI_MIG_RESIDENT, 1);
    ASSERT_NO_FATAL_FAILURE(leftByADeadMaker(h, DMI_TRANS_MIG));
    dmiSetRightSleep([](unsigned) {});
    dmemu_clear_calls();
    ASSERT_EQ(0, dmemu_fail("request_right", EAGAIN, -1, 0, 0));
    EXPECT_EQ(-1, dmiTransRecoverFile(sid, h, fs.c_str(), DMI_TRANS_MIG));
    dmemu_clear_failures();
    dmiSetRightSleep(nullptr);
    EXPECT_EQ(dmemu_calls("create_userevent"), dmemu_calls("respond_event"));
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(h));
    unsigned tokens = 0;
    dm_token_t buf[8];
    EXPECT_EQ(1, facade->getAllTokens(sid, 8, buf, &tokens));
    EXPECT_EQ(0u, tokens);
    // The log stays for the next recovery, which succeeds.
    ASSERT_EQ(0, dmiTransRecoverFS_62(sid, fs.c_str(), node));
    EXPECT_EQ(DMI_MIG_RESIDENT, state(h));
}

// A recall marks the stub in progress under the exclusive right and drops
// the right for the data's transfer.  The log of a migration killed after
// its stub step, found by the recall daemon's look for orphans meanwhile,
// must not undo that mark: the recall would find its record changed and
// fail the reader.  The log stays until the recall has ended; a recall log
// nobody holds (its worker died) leaves the stub put back as before.
TEST_F(TransLog, OrphanedMigrationLogLeavesAFileWhoseRecallGoesOn) {
    xdsm_handle_t h = file("recalled");
    putRecord(h, DMI_MIG_MIGRATED, 1);
    ASSERT_EQ(0, dmiSetMngRegion(sid, h, DM_NO_TOKEN, 0, 7));
    // The dead migrator's log (nobody holds it) and the recall's, held as
    // its worker holds it.
    ASSERT_EQ(0, mkdir(transDir.c_str(), 02770));
    writeBytes(logOf(h, DMI_TRANS_MIG), "");
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_REC));
    ASSERT_EQ(DMI_MIG_IN_PROGRESS, state(h));

    dmemu_clear_calls();
    EXPECT_EQ(0, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(h)) << "the recall's mark was undone under it";
    EXPECT_TRUE(exists(logOf(h, DMI_TRANS_MIG)));
    EXPECT_EQ(0u, dmemu_calls("set_dmattr") + dmemu_calls("set_region") + dmemu_calls("make_stub"));
    EXPECT_EQ(dmemu_calls("create_userevent"), dmemu_calls("respond_event"));
    unsigned tokens = 0;
    dm_token_t buf[8];
    EXPECT_EQ(1, facade->getAllTokens(sid, 8, buf, &tokens));
    EXPECT_EQ(0u, tokens);

    // The recall ends (premigrated, its log gone): the next look removes
    // the migration's log and leaves the file as the recall left it.
    ASSERT_EQ(0, dmiRemoveDMAttrib(work(h).get(), 0, 0));
    s_midExtObjId id{};
    id.bytes[0] = 0x42;
    ASSERT_EQ(0, dmiSetFileMigStat(sid, h, DM_NO_TOKEN, &id, DMI_MIG_PREMIGRATED, 0));
    ASSERT_EQ(DMI_MIG_PREMIGRATED, state(h));
    ASSERT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_REC));
    EXPECT_EQ(1, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(h));
    EXPECT_FALSE(exists(logOf(h, DMI_TRANS_MIG)));

    // A recall log its worker no longer holds: the stub is put back.
    xdsm_handle_t dead = file("deadrecall");
    putRecord(dead, DMI_MIG_MIGRATED, 1);
    ASSERT_EQ(0, dmiSetMngRegion(sid, dead, DM_NO_TOKEN, 0, 7));
    writeBytes(logOf(dead, DMI_TRANS_MIG), "");
    writeBytes(logOf(dead, DMI_TRANS_REC), "");
    EXPECT_EQ(1, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(dead));
    EXPECT_EQ(7, regionFlags(dead));
    EXPECT_FALSE(exists(logOf(dead, DMI_TRANS_MIG)));
}

// A migrator that finds the log a dead one left of a file it may migrate
// (not in progress: its recovery would only remove the log) takes the name
// over with a log it holds; left standing unheld beside the new migration,
// the recall daemon's look for orphans undid the new migration's mark.  A
// log some live process holds is still refused.
TEST_F(TransLog, AMigratorReplacesTheLogADeadMigratorLeft) {
    xdsm_handle_t h = file("again");
    ASSERT_EQ(0, mkdir(transDir.c_str(), 02770));
    std::string mig = logOf(h, DMI_TRANS_MIG);
    writeBytes(mig, "");
    struct stat left;
    ASSERT_EQ(0, lstat(mig.c_str(), &left));
    hsmSetWhoAmI("vudmigrate");
    // (The migrator goes on even where it is refused, as before.)
    EXPECT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
    struct stat now;
    ASSERT_EQ(0, lstat(mig.c_str(), &now));
    EXPECT_NE(left.st_ino, now.st_ino);
    // The migration marks the file; its log is held, so it is no orphan.
    putRecord(h, DMI_MIG_RESIDENT, 1);
    EXPECT_EQ(0, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(h)) << "the live migration's mark was undone";
    EXPECT_TRUE(exists(mig));
    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));

    // Held by a live process (here a descriptor of its own): refused.
    writeBytes(mig, "");
    int holder = open(mig.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, flock(holder, LOCK_SH));
    errno = 0;
    EXPECT_EQ(-1, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG));
    EXPECT_EQ(EEXIST, errno);
    close(holder);
    hsmSetWhoAmI("vudtest");
    std::string made; // the refused migrator's own files, which must go
    for (const auto &e : std::filesystem::directory_iterator(transDir))
        if (e.path().string().find(".new") != std::string::npos)
            made += e.path().string() + " ";
    EXPECT_EQ("", made);
}

// vudmigrate keeps the log of a finished migration as a spare (same inode,
// still locked) and makes its next log from it; a spare is never taken for
// a transaction file, one whose maker is gone is removed by the recoveries,
// a refused log leaves the spare a spare, a child made by fork has none and
// leaves the parent's alone.
TEST_F(TransLog, AMigratorMakesItsLogsFromSparesAndDeadSparesGo) {
    xdsm_handle_t a = file("a"), b = file("b"), c = file("c");
    std::string migA = logOf(a, DMI_TRANS_MIG), migB = logOf(b, DMI_TRANS_MIG),
                migC = logOf(c, DMI_TRANS_MIG);
    auto sparesIn = [&] {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(transDir)) {
            std::string n = e.path().filename().string();
            if (n.size() > 6 && n.compare(n.size() - 6, 6, DMI_TRANS_SPARE) == 0)
                out.push_back(e.path().string());
        }
        return out;
    };
    auto inode = [](const std::string &p) {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
    };
    auto lockFree = [](const std::string &p) {
        int fd = open(p.c_str(), O_RDONLY);
        bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0)
            close(fd);
        return free;
    };
    hsmSetWhoAmI("vudmigrate");
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), a, DMI_TRANS_MIG)) << strerror(errno);
    ino_t first = inode(migA);
    ASSERT_NE(0u, first);
    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), a, DMI_TRANS_MIG));
    EXPECT_FALSE(exists(migA));
    std::vector<std::string> kept = sparesIn();
    ASSERT_EQ(1u, kept.size());
    EXPECT_EQ(first, inode(kept[0]));
    EXPECT_FALSE(lockFree(kept[0])) << "a spare stays locked";
    // Recovery leaves a live process's spare alone.
    EXPECT_EQ(0, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_TRUE(exists(kept[0]));

    // The next log is the spare.
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), b, DMI_TRANS_MIG)) << strerror(errno);
    EXPECT_EQ(first, inode(migB));
    EXPECT_TRUE(sparesIn().empty());
    EXPECT_FALSE(lockFree(migB)) << "a log made from a spare is held";
    putRecord(b, DMI_MIG_RESIDENT, 1);
    EXPECT_EQ(0, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(b)) << "the live migration's mark was undone";
    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), b, DMI_TRANS_MIG));
    ASSERT_EQ(1u, sparesIn().size());

    // A log some live process holds is refused; the spare stays one.
    writeBytes(migC, "");
    int holder = open(migC.c_str(), O_RDONLY);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(0, flock(holder, LOCK_SH));
    errno = 0;
    EXPECT_EQ(-1, dmiTransCreateInfo(fs.c_str(), c, DMI_TRANS_MIG));
    EXPECT_EQ(EEXIST, errno);
    close(holder);
    ASSERT_EQ(1u, sparesIn().size());
    EXPECT_FALSE(lockFree(sparesIn()[0]));
    ASSERT_EQ(0, unlink(migC.c_str()));

    // A child made by fork has no spare: its log is a new file, and its
    // exit leaves the parent's spare in place.
    std::string parentSpare = sparesIn()[0];
    pid_t child = fork();
    if (child == 0) {
        int rc = dmiTransCreateInfo(fs.c_str(), c, DMI_TRANS_MIG);
        bool fresh = rc == 0 && inode(migC) != inode(parentSpare) && exists(parentSpare);
        dmiTransRemoveInfo(fs.c_str(), c, DMI_TRANS_MIG);
        // Its exit handlers run and must leave the parent's spare; under
        // the address sanitizer the child ends without them, since the
        // leak check at exit of a child forked from a process with threads
        // can wait forever for an allocator lock a parent's thread held.
        if (vudtest::kAddressSanitizer) {
            fflush(nullptr);
            _exit(fresh ? 0 : 1);
        }
        exit(fresh ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child used the parent's spare";
    EXPECT_TRUE(exists(parentSpare));
    EXPECT_FALSE(lockFree(parentSpare));
    EXPECT_FALSE(exists(migC));

    // Spares of processes that are gone (their locks free) are removed by
    // each recovery; a held one and other names stay.
    hsmSetWhoAmI("vudtest");
    std::string dead1 = transDir + "/99999-1" + DMI_TRANS_SPARE,
                dead2 = transDir + "/99999-2" + DMI_TRANS_SPARE, other = transDir + "/notes";
    writeBytes(dead1, "");
    writeBytes(other, "");
    EXPECT_EQ(0, dmiTransRecoverOrphans(sid, fs.c_str()));
    EXPECT_FALSE(exists(dead1));
    EXPECT_TRUE(exists(parentSpare));
    EXPECT_TRUE(exists(other));
    writeBytes(dead1, "");
    writeBytes(dead2, "");
    EXPECT_EQ(0, dmiTransRecoverFS_62(sid, fs.c_str(), node));
    EXPECT_FALSE(exists(dead1));
    writeBytes(dead1, "");
    EXPECT_EQ(0, dmiTransRecoverFS_63(sid, fs.c_str(), node, nullptr));
    EXPECT_FALSE(exists(dead1));
    EXPECT_FALSE(exists(dead2));
    EXPECT_TRUE(exists(parentSpare));

    // The spare's directory gone: the next log is a new file.
    hsmSetWhoAmI("vudmigrate");
    std::string cmd = "rm -rf '" + transDir + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), a, DMI_TRANS_MIG)) << strerror(errno);
    EXPECT_TRUE(exists(migA));
    EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), a, DMI_TRANS_MIG));
    hsmSetWhoAmI("vudtest");
}

// The migration command holds the logs of a full stub queue at once (all
// made before the first is removed): every one of them becomes a spare at
// its removal, and the next queue's logs are all made from those spares,
// none made new.
TEST_F(TransLog, EveryLogOfAFullStubQueueBecomesASpareForTheNextQueue) {
    auto names = [&](const char *ending) { return transNamesEndingIn(ending); };
    hsmSetWhoAmI("vudmigrate");
    const size_t queue = TL_STUB_QUEUE_FILES;
    std::vector<xdsm_handle_t> first, second;
    twoQueues(queue, first, second);
    ASSERT_NO_FATAL_FAILURE(logsMadeThenRemoved(first, dmiTransRemoveInfo));
    std::map<ino_t, std::string> spares = names(DMI_TRANS_SPARE);
    EXPECT_EQ(queue, spares.size());
    EXPECT_TRUE(names(".mig").empty());
    for (xdsm_handle_t &h : second)
        ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
    EXPECT_TRUE(names(DMI_TRANS_SPARE).empty()) << "spares left beside the queue's logs";
    std::map<ino_t, std::string> logs = names(".mig");
    ASSERT_EQ(queue, logs.size());
    for (const auto &[ino, name] : logs)
        EXPECT_EQ(1u, spares.count(ino)) << name << " was made new, not from a spare";
    for (xdsm_handle_t &h : second)
        ASSERT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));
    hsmSetWhoAmI("vudtest");
}

// The removals of stubbed files' logs that the migration command hands to
// its remover: they are made by themselves; any making of a log finishes
// them first, so the next queue's logs are all made from their spares and
// a file's log is made again at once; a command that exits finishes them
// and leaves neither logs nor spares.
TEST_F(TransLog, HandedOverRemovalsAreMadeBeforeAnyLogIsMadeAndAtExit) {
    auto count = [&](const char *ending) { return transNamesEndingIn(ending); };
    hsmSetWhoAmI("vudmigrate");
    const size_t queue = TL_STUB_QUEUE_FILES;
    std::vector<xdsm_handle_t> first, second;
    twoQueues(queue, first, second);
    ASSERT_NO_FATAL_FAILURE(logsMadeThenRemoved(first, dmiTransRemoveInfoSoon));
    // Made at once: every spare of the first queue serves the second.
    for (xdsm_handle_t &h : second)
        ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
    EXPECT_TRUE(count(DMI_TRANS_SPARE).empty()) << "spares left beside the queue's logs";
    EXPECT_EQ(queue, count(".mig").size()) << "a log of the first queue stayed";

    // Left alone, the removals are made by themselves.
    for (xdsm_handle_t &h : second)
        ASSERT_EQ(0, dmiTransRemoveInfoSoon(fs.c_str(), h, DMI_TRANS_MIG));
    for (int i = 0; i < 200 && !count(".mig").empty(); i++)
        usleep(10000);
    EXPECT_TRUE(count(".mig").empty()) << "handed-over removals were not made";
    EXPECT_EQ(queue, count(DMI_TRANS_SPARE).size());

    // A file whose log's removal was just handed over gets a log again,
    // which that removal never takes; nor does a removal made at once
    // after one handed over remove anything twice.
    ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), first[0], DMI_TRANS_MIG)) << strerror(errno);
    ASSERT_EQ(0, dmiTransRemoveInfoSoon(fs.c_str(), first[0], DMI_TRANS_MIG));
    EXPECT_EQ(0, dmiTransCreateInfo(fs.c_str(), first[0], DMI_TRANS_MIG)) << strerror(errno);
    usleep(50000);
    EXPECT_EQ(1u, count(".mig").size()) << "the new log went with the old one's removal";
    ASSERT_EQ(0, dmiTransRemoveInfoSoon(fs.c_str(), first[0], DMI_TRANS_MIG));
    ASSERT_EQ(0, dmiTransRemoveInfo(fs.c_str(), first[1], DMI_TRANS_MIG));
    EXPECT_TRUE(count(".mig").empty());
    EXPECT_EQ(queue, count(DMI_TRANS_SPARE).size());

    // A command that exits with removals handed over finishes them, then
    // its spares go.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        for (xdsm_handle_t &h : second)
            ok = ok && dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG) == 0;
        for (xdsm_handle_t &h : second)
            ok = ok && dmiTransRemoveInfoSoon(fs.c_str(), h, DMI_TRANS_MIG) == 0;
        std::exit(ok ? 0 : 3);
    }
    int st = 0;
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(count(".mig").empty()) << "the child's logs stayed";
    std::map<ino_t, std::string> left = count(DMI_TRANS_SPARE);
    for (const auto &[ino, name] : left)
        EXPECT_NE(0, name.rfind(std::to_string(child) + "-", 0)) << "the child's spare stayed: " << name;

    // An interrupted end begins no removal more: what was handed over
    // stays for recovery, as after a kill.
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        bool ok = true;
        for (xdsm_handle_t &h : second)
            ok = ok && dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG) == 0;
        dmiTransStopRemovals();
        for (xdsm_handle_t &h : second)
            ok = ok && dmiTransRemoveInfoSoon(fs.c_str(), h, DMI_TRANS_MIG) == 0;
        usleep(100000);
        _exit(ok ? 0 : 3);
    }
    ASSERT_EQ(child, waitpid(child, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(queue, count(".mig").size()) << "removals were made after the stop";
    hsmSetWhoAmI("vudtest");
}

// A migrator whose file's old log is held by a recovery (locked
// exclusively) waits for it and makes its own log, held: the recovery
// removes the old one (the name free) or leaves it (replaced as a dead
// migrator's).  A log a live migration holds (shared) is refused at once.
// Gone on beside a recovery, the migration would mark its file with no log
// of its own, and the recovery would undo that mark as the dead one's.
TEST_F(TransLog, AMigratorWaitsForTheRecoveryOfItsFilesOldLog) {
    struct Case {
        const char *name;
        int lock;           // how the old log is held
        bool removed;       // the holder removes it when it lets go
        int want;           // dmiTransCreateInfo's result
        int waitsMs;        // no sooner than this
    } cases[] = {
        {"recovery removes it", LOCK_EX, true, 0, 300},
        {"recovery leaves it", LOCK_EX, false, 0, 300},
        {"live migration", LOCK_SH, false, -1, 0},
    };
    ASSERT_EQ(0, mkdir(transDir.c_str(), 02770));
    hsmSetWhoAmI("vudmigrate");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xdsm_handle_t h = file(std::string("old-") + std::to_string(c.lock) + (c.removed ? "r" : ""));
        const std::string log = logOf(h, DMI_TRANS_MIG);
        writeBytes(log, "");
        struct stat before;
        ASSERT_EQ(0, lstat(log.c_str(), &before));
        int held = open(log.c_str(), O_RDONLY);
        ASSERT_GE(held, 0);
        ASSERT_EQ(0, flock(held, c.lock));
        std::thread holder([&] {
            if (c.lock == LOCK_SH)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (c.removed)
                unlink(log.c_str());
            close(held);
            held = -1;
        });
        auto start = std::chrono::steady_clock::now();
        errno = 0;
        int rc = dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG);
        int err = errno;
        long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        holder.join();
        EXPECT_EQ(c.want, rc);
        EXPECT_GE(tookMs, c.waitsMs);
        EXPECT_LT(tookMs, 1500) << "waited for no recovery";
        struct stat now;
        ASSERT_EQ(0, lstat(log.c_str(), &now));
        int probe = open(log.c_str(), O_RDONLY);
        ASSERT_GE(probe, 0);
        bool free = flock(probe, LOCK_EX | LOCK_NB) == 0;
        close(probe);
        if (c.want == 0) {
            EXPECT_NE(before.st_ino, now.st_ino) << "the old log stands";
            EXPECT_FALSE(free) << "the migrator's log is not held";
            EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));
        } else {
            EXPECT_EQ(EEXIST, err);
            EXPECT_EQ(before.st_ino, now.st_ino) << "a live migration's log was replaced";
        }
        if (held >= 0)
            close(held);
        unlink(log.c_str());
    }
    hsmSetWhoAmI("vudtest");
}

// The scan's recovery of one file in migration, with the log's holder:
// none (recovered); another recovery that ends meanwhile, removing the log
// (waited for, the file judged again, no recovery of its own); a holder
// that lets go and leaves the log (waited for, then recovered); a live
// migration holding it beyond the bound, or taking the name over while
// the scan waits (never recovered); no log at all (judged again: the
// state read before it may be from before another's recovery); a file no
// longer in migration (its log alone removed, no right asked: a right
// waited for could be a new migration's, whose mark would then be taken
// for the dead maker's).
TEST_F(TransLog, TheRecoveryOfOneFileWaitsForItsLogsHolderAndNeverTakesALiveMigration) {
    enum class Holder { None, RecoveryEnds, LetsGo, LiveMigration, NameTakenOver, NoLog, MarkGone };
    struct Case {
        const char *name;
        Holder holder;
        int want;        // dmiTransRecoverOrphan's result
        int stateAfter;  // the file's state after it
        bool logAfter;   // a log stands at its name after it
        bool ownEvent;   // the call made a recovery (an event) of its own
        int waitsMs;     // it returned no sooner than this
    } cases[] = {
        {"orphan", Holder::None, 1, DMI_MIG_RESIDENT, false, true, 0},
        {"another recovery ends", Holder::RecoveryEnds, 1, DMI_MIG_RESIDENT, false, false, 300},
        {"holder lets go", Holder::LetsGo, 1, DMI_MIG_RESIDENT, false, true, 300},
        {"live migration", Holder::LiveMigration, 0, DMI_MIG_IN_PROGRESS, true, false, 1900},
        {"name taken over", Holder::NameTakenOver, 0, DMI_MIG_IN_PROGRESS, true, false, 1900},
        {"no log", Holder::NoLog, 1, DMI_MIG_IN_PROGRESS, false, false, 0},
        {"mark gone", Holder::MarkGone, 1, DMI_MIG_PREMIGRATED, false, false, 0},
    };
    ASSERT_EQ(0, mkdir(transDir.c_str(), 02770));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        xdsm_handle_t h = file(std::string("one-") + std::to_string(static_cast<int>(c.holder)));
        putRecord(h, c.holder == Holder::MarkGone ? DMI_MIG_PREMIGRATED : DMI_MIG_RESIDENT,
                  c.holder == Holder::MarkGone ? 0 : 1);
        const std::string log = logOf(h, DMI_TRANS_MIG);
        int held = -1, taker = -1;
        if (c.holder != Holder::NoLog)
            writeBytes(log, "");
        if (c.holder != Holder::None && c.holder != Holder::NoLog && c.holder != Holder::MarkGone) {
            held = open(log.c_str(), O_RDONLY);
            ASSERT_GE(held, 0);
            // A recovery holds it exclusively, a migration shared.
            ASSERT_EQ(0, flock(held, c.holder == Holder::LiveMigration ? LOCK_SH : LOCK_EX));
        }
        std::unique_ptr<mkMigFile> rec = work(h);
        dmemu_clear_calls();
        std::thread other([&] {
            if (held < 0 || c.holder == Holder::LiveMigration)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            if (c.holder == Holder::RecoveryEnds) {
                dmiRemoveDMAttrib(rec.get(), 0, 0);
                unlink(log.c_str());
            } else if (c.holder == Holder::NameTakenOver) {
                // The old log gone, a new migration's log held in its place.
                std::string made = log + ".new";
                writeBytes(made, "");
                taker = open(made.c_str(), O_RDONLY);
                if (taker >= 0 && flock(taker, LOCK_SH) == 0)
                    rename(made.c_str(), log.c_str());
            }
            close(held);
            held = -1;
        });
        auto start = std::chrono::steady_clock::now();
        int rc = dmiTransRecoverOrphan(sid, fs.c_str(), h);
        long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count();
        other.join();
        EXPECT_EQ(c.want, rc);
        EXPECT_GE(tookMs, c.waitsMs);
        EXPECT_LT(tookMs, 5000) << "the wait is bounded";
        EXPECT_EQ(c.stateAfter, state(h));
        EXPECT_EQ(c.logAfter, exists(log));
        EXPECT_EQ(c.ownEvent ? 1u : 0u, dmemu_calls("create_userevent"));
        EXPECT_EQ(dmemu_calls("create_userevent"), dmemu_calls("respond_event"));
        if (held >= 0)
            close(held);
        if (taker >= 0)
            close(taker);
        unlink(log.c_str());
    }
}

} // namespace

namespace {

// The node's number as its instance file gives it (a copy of the node set
// beside it, so that the number stands).
void setNodeNumber(int16_t number) {
    writeBytes(NSR_CONFIG_DIR "/" NSR_NODESET_FILE, "node set");
    std::string temp = std::string(INSTANCE_FILE) + ".test";
    writeBytes(temp, std::string(reinterpret_cast<const char *>(&number), sizeof number));
    ASSERT_EQ(0, rename(temp.c_str(), INSTANCE_FILE));
}

// A log goes with its removal although the node's number changed after it
// was made: the one this process made and holds is removed (kept as a spare
// by the migration command), never a name under the new number that no one
// made, which would leave the made one standing for a recovery to take for
// an interrupted migration.  A log this process did not make is looked for
// under the node's number of the moment.  Run in a child with its own
// configuration directory.
TEST_F(TransLog, ALogIsRemovedWhereItWasMadeAfterTheNodesNumberChanged) {
    if (getenv("VUD_TRANSLOG_NODE_CHILD") == nullptr) {
        int rc = vudtest::runIsolatedShowing({NSR_CONFIG_DIR}, {{"VUD_TRANSLOG_NODE_CHILD", "1"}},
                                             "TransLog.ALogIsRemovedWhereItWasMadeAfterTheNodesNumberChanged");
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace";
        EXPECT_EQ(0, rc);
        return;
    }
    auto logIn = [&](int16_t n, xdsm_handle_t h) {
        char p[512];
        EXPECT_TRUE(dmiTransFilePath(fs.c_str(), n, h, DMI_TRANS_MIG, p, sizeof p));
        return std::string(p);
    };
    auto dirOf = [&](int16_t n) {
        char d[512];
        EXPECT_TRUE(dmiTransDirPath(fs.c_str(), n, d, sizeof d));
        return std::string(d);
    };
    for (const char *program : {"vudtest", "vudmigrate"}) {
        SCOPED_TRACE(program);
        hsmSetWhoAmI(program);
        xdsm_handle_t h = file(std::string("f-") + program);
        setNodeNumber(3);
        ASSERT_EQ(3, getMyInstanceNo());
        ASSERT_EQ(0, dmiTransCreateInfo(fs.c_str(), h, DMI_TRANS_MIG)) << strerror(errno);
        ASSERT_TRUE(exists(logIn(3, h)));
        setNodeNumber(5);
        ASSERT_EQ(5, getMyInstanceNo());
        EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));
        EXPECT_FALSE(exists(logIn(3, h)));
        EXPECT_FALSE(exists(logIn(5, h)));
        // Made by another (a file this process never held): the number of
        // the moment names it.
        ASSERT_EQ(0, mkdir(dirOf(5).c_str(), 02770) == 0 || errno == EEXIST ? 0 : -1);
        writeBytes(logIn(5, h), "");
        writeBytes(logIn(3, h), "");
        EXPECT_EQ(0, dmiTransRemoveInfo(fs.c_str(), h, DMI_TRANS_MIG));
        EXPECT_FALSE(exists(logIn(5, h)));
        EXPECT_TRUE(exists(logIn(3, h)));
        unlink(logIn(3, h).c_str());
    }
    hsmSetWhoAmI("vudtest");
}

} // namespace
