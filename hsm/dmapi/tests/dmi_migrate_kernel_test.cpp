// Migrations through the real kernel: a loop-mounted ext4 in a private
// mount namespace under the DMAPI layer's broker, configured as this node's
// managed file system.  Prepare (the age rule, state 10 and its log),
// finish to a stub (blocks gone, the record stored before any punch, the
// log gone), a change in between, a stub migrated again, and a migrating
// process killed after its prepare step, repaired by recovery.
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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/common/hsm_file_wrappers.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_translog.h"
#include "hsm/dmapi/fs_state_kept.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/mount_vrex.h"
#include "testing/managed_node.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"
#include "testing/mig_work_record.h"

namespace {

namespace fs = std::filesystem;

const char kInner[] = "VUD_MIGRATE_KERNEL_INNER";
const char kChild[] = "VUD_MIGRATE_KERNEL_CHILD";
const long kNow = 1900000000;

long fixedClock() {
    return kNow;
}

std::string tempDir() {
    char d[] = "/tmp/migrate-kernel-XXXXXX";
    return mkdtemp(d) != nullptr ? std::string(d) : std::string();
}

std::string readFile(const std::string &path) {
    return vudtest::kernelReadFile(path);
}

std::string pattern(size_t size, char seed) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(seed + i % 251);
    return s;
}

void setMtime(const std::string &path, long mtime) {
    struct timespec t[2];
    t[0].tv_sec = mtime;
    t[0].tv_nsec = 0;
    t[1].tv_sec = mtime;
    t[1].tv_nsec = 0;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0)) << path;
}

long long blocksOf(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
}

// The process's side of the node: facade, session, options, the library of
// the cluster file system and the list of active migrations.
struct Process {
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<activeMigrations> list;

    void setUp(const char *name) {
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        hsmSetWhoAmI("vudtest");
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, name, 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        facade->setSID(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        list.reset(new activeMigrations());
        dmiSetMigClock(fixedClock);
    }
    ~Process() {
        optionsP = nullptr;
        dmiSetMigClock(nullptr);
    }
    // The work record of a migration of path as the engine fills it.
    std::unique_ptr<mkMigFile> record(const std::string &mnt, const std::string &path, uint8_t id) {
        std::unique_ptr<mkMigFile> rec = vudtest::newMigWorkRecord(mnt, path, sid);
        for (unsigned i = 0; i < sizeof rec->extObjId.bytes; i++)
            rec->extObjId.bytes[i] = static_cast<uint8_t>(id + i);
        return rec;
    }
    int state(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return -2;
        int s = dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr);
        handleFree(&h);
        return s;
    }
    bool hasRecord(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return false;
        std::unique_ptr<mkMigFile> r(new mkMigFile{});
        r->sid = sid;
        r->handle = h;
        r->token = DM_NO_TOKEN;
        bool has = dmiGetDMAttrib(r.get()) == 0;
        handleFree(&h);
        return has;
    }
    int regionFlags(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return -1;
        dm_region_t *regions = nullptr;
        unsigned count = 0;
        int flags = -1;
        if (dmiGetManagedRegions(sid, h, DM_NO_TOKEN, &regions, &count) == 0) {
            flags = count > 0 ? static_cast<int>(regions[0].rg_flags) : 0;
            VUD_FREE(regions);
        }
        handleFree(&h);
        return flags;
    }
    // Tokens of the session still unanswered.
    unsigned outstanding() {
        dm_token_t buf[16];
        unsigned n = 99;
        if (facade->getAllTokens(sid, 16, buf, &n) != 1)
            return 99;
        return n;
    }
    // The log of path's migration on this node.
    std::string logOf(const std::string &mnt, const std::string &path) {
        xdsm_handle_t h{};
        EXPECT_EQ(1, handleSetWithPath(&h, path.c_str()));
        char p[1024];
        EXPECT_TRUE(
            dmiTransFilePath(mnt.c_str(), getMyInstanceNo(), h, DMI_TRANS_MIG, p, sizeof p));
        handleFree(&h);
        return p;
    }
};

void configureNode(const std::string &mnt) { vudtest::configureManagedNode(mnt); }

class MigrateKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(configureNode(mnt));
        ASSERT_NO_FATAL_FAILURE(p.setUp("migrate"));
        ASSERT_EQ(1, getInstanceNo());
        ASSERT_EQ(0, dmiCreateFSState(p.sid, mnt.c_str())) << strerror(errno);
    }
    void TearDown() override {
        if (base.empty())
            return;
        if (p.sid != 0)
            p.facade->destroySession(p.sid, 1);
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool runOuter(const char *test) {
        if (!base.empty())
            return false;
        std::string b = tempDir();
        EXPECT_FALSE(b.empty());
        vudtest::runKernelInner(kInner, b, (std::string("MigrateKernel.") + test).c_str(),
                                {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
        return true;
    }
    // A file of size bytes, last changed at mtime.
    std::string file(const char *name, const std::string &data, long mtime) {
        std::string path = mnt + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
        fsync(fd);
        close(fd);
        setMtime(path, mtime);
        return path;
    }

    std::string base, mnt;
    int brokerPid = 0;
    Process p;
};

TEST_F(MigrateKernel, PrepareByAgeThenStub) {
    if (runOuter("PrepareByAgeThenStub"))
        return;
    std::string data = pattern(1 << 20, 'a');
    std::string path = file("f1", data, kNow - 119);
    std::unique_ptr<mkMigFile> rec = p.record(mnt, path, 0x10);
    errno = 0;
    EXPECT_EQ(-1, dmiPrepareMig(p.sid, rec.get()));
    EXPECT_EQ(EACCES, errno);
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(path));
    EXPECT_FALSE(fs::exists(p.logOf(mnt, path)));
    EXPECT_EQ(0, p.list->getActiveMigCount());

    setMtime(path, kNow - 120);
    rec = p.record(mnt, path, 0x10);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, p.state(path));
    EXPECT_TRUE(fs::exists(p.logOf(mnt, path)));
    EXPECT_EQ(1, p.list->getActiveMigCount());
    EXPECT_EQ(0, memcmp(&rec->token, &DM_NO_TOKEN, sizeof rec->token));
    long long before = blocksOf(path);
    EXPECT_GE(before, 2048);

    rec->resStat = DMI_FINISH_STUB;
    rec->dataSize = 0;
    ASSERT_EQ(0, dmiFinishMig(p.sid, rec.get())) << strerror(errno);
    EXPECT_EQ(DMI_MIG_MIGRATED, p.state(path));
    EXPECT_TRUE(p.hasRecord(path));
    EXPECT_EQ(0, blocksOf(path));
    EXPECT_EQ(7, p.regionFlags(path));
    EXPECT_FALSE(fs::exists(p.logOf(mnt, path)));
    EXPECT_EQ(0, p.list->getActiveMigCount());
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(1 << 20, st.st_size);

    // The full status of the stub: its record, its size, no blocks.
    std::unique_ptr<mkMigFile2> full(new mkMigFile2{});
    snprintf(full->path, sizeof full->path, "%s", path.c_str());
    snprintf(full->fsName, sizeof full->fsName, "%s", mnt.c_str());
    ASSERT_EQ(0, dmiEntryFullStat(p.sid, full.get())) << strerror(errno);
    EXPECT_EQ(1, full->haveMigInfo);
    EXPECT_EQ(DMI_MIG_MIGRATED, full->resStat);
    EXPECT_EQ(0, full->inProgress);
    EXPECT_EQ(0x10, full->extObjId[0]);
    EXPECT_EQ(1 << 20, full->st.st_size);
    EXPECT_EQ(0, full->st.st_blocks);
    EXPECT_EQ(static_cast<uint64_t>(1 << 20), full->fileSize);

    // By handle, with the id; a handle whose file is gone is stale.
    xdsm_handle_t h{};
    ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
    std::unique_ptr<_fidAttr> fid(new _fidAttr{});
    memcpy(fid->fhandle, h.hanp, h.hlen);
    fid->fhandleLen = static_cast<uint16_t>(h.hlen);
    snprintf(fid->fsPath, sizeof fid->fsPath, "%s", mnt.c_str());
    ASSERT_EQ(0, dmiGetFidAttr(p.sid, fid.get(), 1)) << strerror(errno);
    EXPECT_EQ(static_cast<uint64_t>(1 << 20), fid->size);
    EXPECT_EQ(static_cast<uint64_t>(kNow - 120), fid->mtime);
    EXPECT_EQ(0, fid->premigrated);
    EXPECT_EQ(0x10, fid->extObjId[0]);
    ASSERT_EQ(0, unlink(path.c_str()));
    errno = 0;
    EXPECT_EQ(-1, dmiGetFidAttr(p.sid, fid.get(), 1));
    EXPECT_EQ(ESTALE, errno);
    handleFree(&h);
    EXPECT_EQ(0u, p.outstanding());
}

TEST_F(MigrateKernel, FinishToPremigrated) {
    if (runOuter("FinishToPremigrated"))
        return;
    std::string data = pattern(64 << 10, 'p');
    std::string path = file("pm", data, kNow - 600);
    std::unique_ptr<mkMigFile> rec = p.record(mnt, path, 0x60);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    long long before = blocksOf(path);
    rec->resStat = DMI_FINISH_PREMIGRATE;
    ASSERT_EQ(0, dmiFinishMig(p.sid, rec.get())) << strerror(errno);
    EXPECT_EQ(DMI_MIG_PREMIGRATED, p.state(path));
    EXPECT_FALSE(p.hasRecord(path));
    EXPECT_EQ(6, p.regionFlags(path));
    EXPECT_EQ(before, blocksOf(path));
    EXPECT_EQ(data, readFile(path));
    EXPECT_FALSE(fs::exists(p.logOf(mnt, path)));
    migStatus ms{};
    ASSERT_EQ(0, dmiGetPmigStat(&ms, path.c_str())) << strerror(errno);
    EXPECT_EQ(0x60, ms.extObjId[0]);
    EXPECT_EQ(0x61, ms.extObjId[1]);
    migStatus viaWrapper{};
    ASSERT_EQ(0, vudGetPmigStat(&viaWrapper, path.c_str(), nullptr));
    EXPECT_EQ(0, memcmp(ms.extObjId, viaWrapper.extObjId, sizeof ms.extObjId));
    // Migrated again under its id it prepares (state 1 kept in the record);
    // under another id it has been migrated meanwhile.
    rec = p.record(mnt, path, 0x61);
    errno = 0;
    EXPECT_EQ(-1, dmiPrepareMig(p.sid, rec.get()));
    EXPECT_EQ(EALREADY, errno);
    rec = p.record(mnt, path, 0x60);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    EXPECT_EQ(DMI_MIG_PREMIGRATED, rec->resStat);
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, p.state(path));
    // A second migration of the file finds it busy.
    std::unique_ptr<mkMigFile> again = p.record(mnt, path, 0x60);
    errno = 0;
    EXPECT_EQ(-1, dmiPrepareMig(p.sid, again.get()));
    EXPECT_EQ(EBUSY, errno);
    // Cancel aborts what is listed: the file is resident again.
    EXPECT_EQ(1, p.list->getActiveMigCount());
    dmiCancelMig();
    EXPECT_EQ(0, p.list->getActiveMigCount());
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(path));
    EXPECT_EQ(data, readFile(path));
}

int64_t gStateNow = 0;
int64_t stateClock() { return gStateNow; }

// Sets the migration switch of the file system at mnt and of the node, as
// another process (vudmigfs) would: in a child, so that this process's kept
// states are not told.  True when the child managed it.
bool switchMigrationElsewhere(uint64_t sid, const std::string &mnt, bool on) {
    pid_t child = fork();
    if (child == 0) {
        xdsm_handle_t none, h;
        handleInit(&none);
        handleInit(&h);
        fsmState fs{}, global{};
        snprintf(fs.fsName, sizeof fs.fsName, "%s", mnt.c_str());
        bool ok = dmiGetFSStateHandle(sid, none, 0, &h, mnt.c_str()) == 0 &&
                  dmiGetFSState(sid, &h, &fs) == 0 && dmiGetGlobalState(sid, &global) == 0;
        uint8_t bit = FSM_MIGRATION_ENABLED;
        fs.flags = static_cast<uint8_t>(on ? fs.flags | bit : fs.flags & ~bit);
        global.flags = static_cast<uint8_t>(on ? global.flags | bit : global.flags & ~bit);
        ok = ok && dmiSetFSState(sid, &h, &fs) == 0 && dmiSetGlobalState(sid, &global) == 0;
        _exit(ok ? 0 : 1);
    }
    int st = 0;
    return child > 0 && waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// The states a prepare reads are kept for a bound: a file system whose
// migration another process turned off gets no file prepared once the bound
// has passed; a change made in this process is seen at once.
TEST_F(MigrateKernel, MigrationTurnedOffElsewhereStopsWithinTheBound) {
    if (runOuter("MigrationTurnedOffElsewhereStopsWithinTheBound"))
        return;
    dmiSetFsStateClock(stateClock);
    gStateNow = 0;
    std::string data = pattern(4096, 'k');
    std::string a = file("ka", data, kNow - 600), b = file("kb", data, kNow - 600),
                c = file("kc", data, kNow - 600);
    std::unique_ptr<mkMigFile> rec = p.record(mnt, a, 0x70);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    dmiCancelMig();
    ASSERT_TRUE(switchMigrationElsewhere(p.sid, mnt, false));
    // Within the bound the answer read for a still serves.
    gStateNow = DMI_FS_STATE_KEPT_MS - 1;
    rec = p.record(mnt, b, 0x71);
    EXPECT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    dmiCancelMig();
    // At the bound the state is read again: no prepare, the file untouched.
    gStateNow = DMI_FS_STATE_KEPT_MS;
    rec = p.record(mnt, c, 0x72);
    errno = 0;
    EXPECT_EQ(-1, dmiPrepareMig(p.sid, rec.get()));
    EXPECT_EQ(EIO, errno);
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(c));
    EXPECT_FALSE(fs::exists(p.logOf(mnt, c)));
    // The answer "off" is kept too, and turned on in this process it is
    // dropped at once.
    ASSERT_TRUE(switchMigrationElsewhere(p.sid, mnt, true));
    rec = p.record(mnt, c, 0x72);
    errno = 0;
    EXPECT_EQ(-1, dmiPrepareMig(p.sid, rec.get()));
    EXPECT_EQ(EIO, errno);
    xdsm_handle_t none, h;
    handleInit(&none);
    handleInit(&h);
    fsmState fs{};
    snprintf(fs.fsName, sizeof fs.fsName, "%s", mnt.c_str());
    ASSERT_EQ(0, dmiGetFSStateHandle(p.sid, none, 0, &h, mnt.c_str()));
    ASSERT_EQ(0, dmiGetFSState(p.sid, &h, &fs));
    ASSERT_EQ(0, dmiSetFSState(p.sid, &h, &fs)); // unchanged, but a change of this process
    handleFree(&h);
    rec = p.record(mnt, c, 0x72);
    EXPECT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    dmiCancelMig();
    EXPECT_EQ(data, readFile(a));
    EXPECT_EQ(data, readFile(b));
    EXPECT_EQ(data, readFile(c));
    dmiSetFsStateClock(nullptr);
}

// A change between the two steps leaves the file resident and whole; a
// record that cannot be stored means nothing is punched.
TEST_F(MigrateKernel, ChangedOrUnrecordedFileStaysResident) {
    if (runOuter("ChangedOrUnrecordedFileStaysResident"))
        return;
    std::string data = pattern(256 << 10, 'b');
    std::string path = file("f2", data, kNow - 600);
    std::unique_ptr<mkMigFile> rec = p.record(mnt, path, 0x20);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    ASSERT_EQ(0, system(("touch '" + path + "'").c_str()));
    rec->resStat = DMI_FINISH_STUB;
    errno = 0;
    EXPECT_EQ(-1, dmiFinishMig(p.sid, rec.get()));
    EXPECT_EQ(103, errno);
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(path));
    EXPECT_FALSE(p.hasRecord(path));
    EXPECT_EQ(data, readFile(path));
    EXPECT_FALSE(fs::exists(p.logOf(mnt, path)));
    EXPECT_EQ(0, p.list->getActiveMigCount());

    setMtime(path, kNow - 600);
    rec = p.record(mnt, path, 0x21);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    dmemu_clear_calls();
    ASSERT_EQ(0, dmemu_fail("set_dmattr", EIO, 1, 0, 0));
    rec->resStat = DMI_FINISH_STUB;
    EXPECT_EQ(-1, dmiFinishMig(p.sid, rec.get()));
    dmemu_clear_failures();
    EXPECT_EQ(0u, dmemu_calls("punch_hole"));
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(path));
    EXPECT_EQ(data, readFile(path));
    EXPECT_EQ(0u, p.outstanding());
}

// With immediate migration a file may be prepared within the second of its
// last write and written again within that same second: its whole-second
// mtime and ctime are still the prepare's, only their nanoseconds differ.
// The stub step must see the change: the file keeps its new bytes and stays
// resident, and a second run migrates it.  Both ways of the prepare's
// status: read with the event's right in one request, and read on its own
// when the right came on a second request (the file was busy).
TEST_F(MigrateKernel, AFileWrittenAgainWithinThePrepareSecondKeepsItsNewBytes) {
    if (runOuter("AFileWrittenAgainWithinThePrepareSecondKeepsItsNewBytes"))
        return;
    p.opts->hsmenableimmediatemigrate = 1;
    const std::string older = pattern(256 << 10, 'c'), newer = pattern(256 << 10, 'd');
    auto writeAt0 = [&](const std::string &path, const std::string &data, int flags) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(static_cast<ssize_t>(data.size()), pwrite(fd, data.data(), data.size(), 0));
        close(fd);
    };
    struct Way {
        const char *name;
        bool rightOnSecondRequest;
    };
    const Way ways[] = {{"again", false}, {"againbusy", true}};
    uint8_t id = 0x50;
    for (const Way &way : ways) {
        SCOPED_TRACE(way.name);
        const std::string path = mnt + "/" + way.name;
        bool sameSecond = false;
        for (int attempt = 0; attempt < 5 && !sameSecond; attempt++) {
            // Begin some milliseconds into a second (the file times' clock
            // runs a tick behind), so that the write, the prepare and the
            // write again fall in it.
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            usleep(static_cast<useconds_t>((1000000000L - now.tv_nsec) / 1000 + 20000));
            ASSERT_NO_FATAL_FAILURE(writeAt0(path, older, O_TRUNC));
            std::unique_ptr<mkMigFile> rec = p.record(mnt, path, id++);
            if (way.rightOnSecondRequest) {
                ASSERT_EQ(0, dmemu_fail("request_right", EAGAIN, 1, 0, 0));
            }
            ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
            dmemu_clear_failures();
            ASSERT_NO_FATAL_FAILURE(writeAt0(path, newer, 0)); // the same size, in place
            struct stat st;
            ASSERT_EQ(0, stat(path.c_str(), &st));
            sameSecond = static_cast<uint64_t>(st.st_mtime) == rec->st.mtimeSec &&
                         static_cast<uint64_t>(st.st_ctime) == rec->st.ctimeSec;
            rec->resStat = DMI_FINISH_STUB;
            rec->dataSize = 0;
            errno = 0;
            EXPECT_EQ(-1, dmiFinishMig(p.sid, rec.get())) << "the changed file became a stub";
            EXPECT_EQ(103, errno);
            EXPECT_EQ(DMI_MIG_RESIDENT, p.state(path));
            EXPECT_FALSE(p.hasRecord(path));
            EXPECT_TRUE(readFile(path) == newer) << "the new write was lost";
            EXPECT_GE(blocksOf(path), 512);
            EXPECT_FALSE(fs::exists(p.logOf(mnt, path)));
            EXPECT_EQ(0, p.list->getActiveMigCount());
            if (HasFailure())
                return;
        }
        ASSERT_TRUE(sameSecond) << "no try kept the write again within the prepare's second";

        std::unique_ptr<mkMigFile> rec = p.record(mnt, path, id++);
        if (way.rightOnSecondRequest) {
            ASSERT_EQ(0, dmemu_fail("request_right", EAGAIN, 1, 0, 0));
        }
        ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
        dmemu_clear_failures();
        rec->resStat = DMI_FINISH_STUB;
        rec->dataSize = 0;
        ASSERT_EQ(0, dmiFinishMig(p.sid, rec.get())) << strerror(errno);
        EXPECT_EQ(DMI_MIG_MIGRATED, p.state(path));
        EXPECT_EQ(0, blocksOf(path));
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(static_cast<off_t>(newer.size()), st.st_size);
        EXPECT_EQ(0u, p.outstanding());
    }
}

// A stub in partial recall mode migrated again: an abort, and a change seen
// by the finish step, put its stub record back; dropping it would leave a
// resident file whose holes read as zeros.
TEST_F(MigrateKernel, PreparedStubGetsItsStubBack) {
    if (runOuter("PreparedStubGetsItsStubBack"))
        return;
    std::string path = file("f3", pattern(512 << 10, 'c'), kNow - 600);
    std::unique_ptr<mkMigFile> rec = p.record(mnt, path, 0x30);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
    rec->resStat = DMI_FINISH_STUB;
    rec->dataSize = 0;
    rec->flag1 = DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL;
    ASSERT_EQ(0, dmiFinishMig(p.sid, rec.get())) << strerror(errno);
    ASSERT_EQ(DMI_MIG_MIGRATED, p.state(path));
    ASSERT_EQ(0, blocksOf(path));

    for (int target : {DMI_FINISH_ABORT, DMI_FINISH_PREMIGRATE}) {
        rec = p.record(mnt, path, 0x30);
        ASSERT_EQ(0, dmiPrepareMig(p.sid, rec.get())) << strerror(errno);
        ASSERT_EQ(DMI_MIG_IN_PROGRESS, p.state(path));
        if (target != DMI_FINISH_ABORT)
            setMtime(path, kNow - 10); // changed while its data travelled
        rec->resStat = target;
        int rc = dmiFinishMig(p.sid, rec.get());
        if (target == DMI_FINISH_ABORT) {
            EXPECT_EQ(0, rc);
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(103, errno);
        }
        EXPECT_EQ(DMI_MIG_MIGRATED, p.state(path)) << target;
        EXPECT_TRUE(p.hasRecord(path)) << target;
        EXPECT_EQ(7, p.regionFlags(path)) << target;
        EXPECT_FALSE(fs::exists(p.logOf(mnt, path))) << target;
        setMtime(path, kNow - 600);
    }
    // Another id, or a stub not in partial mode, is refused.
    rec = p.record(mnt, path, 0x31);
    errno = 0;
    EXPECT_EQ(-1, dmiPrepareMig(p.sid, rec.get()));
    EXPECT_EQ(EALREADY, errno);
    EXPECT_EQ(0u, p.outstanding());
}

// The restore engine's stub: a resident file just written back becomes the
// stub its record describes; a file that is not resident is refused.
TEST_F(MigrateKernel, RestoredFileBecomesItsStub) {
    if (runOuter("RestoredFileBecomesItsStub"))
        return;
    std::string data = pattern(128 << 10, 'r');
    std::string path = file("restored", data, kNow - 5);
    // A stub step that fails at its last step leaves the file resident,
    // with no record that would have its next read recall over the data.
    std::unique_ptr<mkMigFile> rec = p.record(mnt, path, 0x70);
    rec->fileSize = 128 << 10;
    rec->flag1 = DMI_FLAG_NOT_COMPRESSED;
    ASSERT_EQ(0, dmemu_fail("punch_hole", EIO, 1, 0, 0));
    EXPECT_EQ(-1, dmiRestoreStub(p.sid, rec.get()));
    dmemu_clear_failures();
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(path));
    EXPECT_FALSE(p.hasRecord(path));
    EXPECT_EQ(data, readFile(path));
    handleFree(&rec->handle);
    handleFree(&rec->fsHandle);

    rec = p.record(mnt, path, 0x70);
    rec->fileSize = 128 << 10;
    rec->flag1 = DMI_FLAG_NOT_COMPRESSED;
    ASSERT_EQ(0, dmiRestoreStub(p.sid, rec.get())) << strerror(errno);
    EXPECT_EQ(DMI_MIG_MIGRATED, p.state(path));
    EXPECT_TRUE(p.hasRecord(path));
    EXPECT_EQ(0, blocksOf(path));
    EXPECT_EQ(7, p.regionFlags(path));
    handleFree(&rec->handle);
    handleFree(&rec->fsHandle);

    rec = p.record(mnt, path, 0x70);
    errno = 0;
    EXPECT_EQ(-1, dmiRestoreStub(p.sid, rec.get()));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_EQ(DMI_MIG_MIGRATED, p.state(path));
    handleFree(&rec->handle);
    handleFree(&rec->fsHandle);

    // Not on a managed file system.
    rec = p.record("/srv/hsmvol1", path, 0x70);
    errno = 0;
    EXPECT_EQ(-1, dmiRestoreStub(p.sid, rec.get()));
    EXPECT_EQ(EBADF, errno);
}

// The migrating process killed after its prepare step: recovery makes the
// prepared file resident and whole, and leaves its finished stub a stub.
TEST_F(MigrateKernel, KilledMigratorRepairedByRecovery) {
    if (runOuter("KilledMigratorRepairedByRecovery"))
        return;
    std::string dataB = pattern(300 << 10, 'd'), dataC = pattern(200 << 10, 'e');
    std::string b = file("b", dataB, kNow - 600), c = file("c", dataC, kNow - 600);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    setenv(kChild, mnt.c_str(), 1);
    vudtest::KernelChild child;
    child.start({exe, "--gtest_filter=MigrateKernelChild.PrepareAndWait"});
    bool ready = false;
    for (int i = 0; i < 1000 && !ready; i++) {
        child.drain(10);
        ready = child.text.find("prepared\n") != std::string::npos;
        if (!ready && child.ended())
            break;
    }
    unsetenv(kChild);
    ASSERT_TRUE(ready) << child.text;
    child.kill9();
    EXPECT_EQ(DMI_MIG_MIGRATED, p.state(b));
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, p.state(c));
    EXPECT_TRUE(fs::exists(p.logOf(mnt, c)));

    ASSERT_EQ(0, dmiTransRecoverFS(p.sid, mnt.c_str(), 1, nullptr)) << strerror(errno);
    EXPECT_EQ(DMI_MIG_MIGRATED, p.state(b));
    EXPECT_TRUE(p.hasRecord(b));
    EXPECT_EQ(7, p.regionFlags(b));
    EXPECT_EQ(DMI_MIG_RESIDENT, p.state(c));
    EXPECT_FALSE(p.hasRecord(c));
    EXPECT_EQ(dataC, readFile(c));
    EXPECT_FALSE(fs::exists(p.logOf(mnt, c)));
}

// The killed migrator (run by the test above in its namespace): stubs b,
// prepares c and waits to be killed.
TEST(MigrateKernelChild, PrepareAndWait) {
    const char *m = std::getenv(kChild);
    if (m == nullptr)
        GTEST_SKIP() << "run by MigrateKernel.KilledMigratorRepairedByRecovery";
    std::string mnt = m;
    Process p;
    ASSERT_NO_FATAL_FAILURE(p.setUp("migrate child"));
    std::unique_ptr<mkMigFile> b = p.record(mnt, mnt + "/b", 0x40);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, b.get())) << strerror(errno);
    b->resStat = DMI_FINISH_STUB;
    b->dataSize = 0;
    ASSERT_EQ(0, dmiFinishMig(p.sid, b.get())) << strerror(errno);
    std::unique_ptr<mkMigFile> c = p.record(mnt, mnt + "/c", 0x50);
    ASSERT_EQ(0, dmiPrepareMig(p.sid, c.get())) << strerror(errno);
    printf("prepared\n");
    fflush(stdout);
    for (;;)
        pause();
}

} // namespace
