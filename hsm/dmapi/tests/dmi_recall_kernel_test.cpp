// Recalls through the real kernel: a loop-mounted ext4 in a private mount
// namespace under the DMAPI layer's broker, configured as this node's
// managed file system.  A stub with holes read by cat in another process,
// answered by a handler on a recall session ("rec<n>") that requests the
// recall, writes the data through the recall writer and completes it; a
// WRITE on a premigrated file; the demand migration when space is short;
// the monitor's PING and NOSPACE answers; the recall modes; a handler
// killed during the transfer.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/mounted_fs.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_answer.h"
#include "hsm/dmapi/dmi_daemon_events.h"
#include "hsm/dmapi/dmi_entry.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_recovery.h"
#include "hsm/dmapi/dmi_recall.h"
#include "hsm/dmapi/dmi_regions.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/dmi_takeover.h"
#include "hsm/dmapi/dmi_translog.h"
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
#include "testing/error_log.h"
#include "testing/kernel_rerun.h"
#include "testing/scoped_env.h"
#include "testing/test_catalogue.h"
#include "testing/mig_work_record.h"

namespace {

namespace fs = std::filesystem;

const char kInner[] = "VUD_RECALL_KERNEL_INNER";
const long kNow = 1900000000;
constexpr size_t kBlock = 65536;

long fixedClock() { return kNow; }
void noSleep(unsigned) {}

void writeFile(const std::string &path, const std::string &data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string pattern(size_t size, char seed) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(seed + i % 251);
    return s;
}

void configureNode(const std::string &mnt) { vudtest::configureManagedNode(mnt); }

// The pool seams of the short-of-space cases.
uint64_t poolBytes = 0;
bool poolReadable = true;
bool fakePool(const char *, unsigned, uint64_t *avail, char *name, size_t size) {
    if (!poolReadable)
        return false;
    *avail = poolBytes;
    if (name != nullptr)
        snprintf(name, size, "%s", "pool1");
    return true;
}
unsigned poolZero(xdsm_handle_t, uint64_t) { return 0; }

hsmFsStat fsFigures;
int fakeFsStat(const char *, hsmFsStat *st) {
    *st = fsFigures;
    return 0;
}

class RecallKernel : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        vudtest::startKernelBroker(base, "openrecall=no", &mnt, &brokerPid);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(configureNode(mnt));
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        hsmSetWhoAmI("vudtest");
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, "rec1", 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        facade->setSID(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        list.reset(new activeMigrations());
        dmiSetMigClock(fixedClock);
        dmiSetRightSleep(nullptr);
        ASSERT_EQ(0, dmiCreateFSState(sid, mnt.c_str())) << strerror(errno);
        ASSERT_EQ(0, dm_path_to_fshandle(const_cast<char *>(mnt.c_str()), &fsHandle, &fsHandleLen));
        dm_eventset_t set =
            DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
        ASSERT_EQ(0, dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX));
    }
    void TearDown() override {
        if (base.empty())
            return;
        dmiSetPoolSpaceFn(nullptr);
        dmiSetFilePoolFn(nullptr);
        dmiSetRecallSleep(nullptr);
        dmiSetDemandMigrationProgram(nullptr);
        dmiSetFsStatFn(nullptr);
        dmiSetMigClock(nullptr);
        dm_handle_free(fsHandle, fsHandleLen);
        if (sid != 0)
            facade->destroySession(sid, 1);
        optionsP = nullptr;
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool runOuter(const char *test) {
        if (!base.empty())
            return false;
        char d[] = "/tmp/recall-kernel-XXXXXX";
        EXPECT_NE(nullptr, mkdtemp(d));
        vudtest::runKernelInner(kInner, d, (std::string("RecallKernel.") + test).c_str(),
                                {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
        return true;
    }
    int state(const std::string &path) {
        xdsm_handle_t h{};
        if (handleSetWithPath(&h, path.c_str()) != 1)
            return -2;
        int s = dmiGetFileMigStat(sid, h, DM_NO_TOKEN, nullptr);
        handleFree(&h);
        return s;
    }
    std::string recallLogOf(const std::string &path) {
        xdsm_handle_t h{};
        EXPECT_EQ(1, handleSetWithPath(&h, path.c_str()));
        char p[1024];
        EXPECT_TRUE(dmiTransFilePath(mnt.c_str(), getMyInstanceNo(), h, DMI_TRANS_REC, p, sizeof p));
        handleFree(&h);
        return p;
    }
    std::unique_ptr<mkMigFile> record(const std::string &path, uint8_t id) {
        std::unique_ptr<mkMigFile> rec = vudtest::newMigWorkRecord(mnt, path, sid);
        for (unsigned i = 0; i < sizeof rec->extObjId.bytes; i++)
            rec->extObjId.bytes[i] = static_cast<uint8_t>(id + i);
        return rec;
    }
    // The file migrated to target (premigrated or a stub); its bytes are
    // kept as the server's copy.
    void migrate(const std::string &path, int target, uint8_t id, uint32_t flag1 = 0) {
        struct stat st;
        ASSERT_EQ(0, stat(path.c_str(), &st));
        server[path] = vudtest::kernelReadFile(path);
        struct timespec t[2] = {{kNow - 600, 0}, {kNow - 600, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
        std::unique_ptr<mkMigFile> rec = record(path, id);
        ASSERT_EQ(0, dmiPrepareMig(sid, rec.get())) << strerror(errno);
        rec->resStat = target;
        rec->dataSize = 0;
        rec->flag1 = flag1;
        ASSERT_EQ(0, dmiFinishMig(sid, rec.get())) << strerror(errno);
        ASSERT_EQ(target, state(path));
    }
    // The next event of the session, waiting up to ms.
    bool nextEvent(std::vector<char> &buf, int ms) {
        for (int i = 0; i < ms / 10; i++) {
            size_t rlen = 0;
            if (dm_get_events(sid, 1, 0, buf.size(), buf.data(), &rlen) == 0)
                return true;
            usleep(10000);
        }
        return false;
    }
    // The work record of a data event as the recall daemon hands it over.
    std::unique_ptr<mkMigFile> fromEvent(const std::vector<char> &buf, const std::string &path) {
        auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf.data());
        std::unique_ptr<mkMigFile> rec = record(path, 0);
        rec->token = m->ev_token;
        rec->eventType = m->ev_type == DM_EVENT_READ    ? 17
                         : m->ev_type == DM_EVENT_WRITE ? 18
                                                        : 19;
        rec->recallMode = DMI_RECALL_NORMAL;
        EXPECT_EQ(1, handleSetWithPath(&rec->handle, path.c_str()));
        return rec;
    }
    // The engine's part: the server copy written through the recall writer,
    // all-zero blocks as holes.  0 or the failing call's errno.
    int transfer(mkMigFile *rec, size_t upTo = SIZE_MAX) {
        const std::string &data = server[rec->path];
        dmiFile_t *f = nullptr;
        if (dmiFileOpen(rec->sid, nullptr, DMI_MODE_WRITE, 0, &rec->context, &f) != 0)
            return errno;
        std::string zero(kBlock, '\0');
        size_t from = 0, end = data.size();
        if (rec->recallMode == DMI_RECALL_PARTIAL) {
            from = rec->offset;
            end = std::min<size_t>(end, rec->offset + rec->length);
        }
        for (size_t at = from; at < end && at < upTo; at += kBlock) {
            size_t n = std::min(kBlock, end - at);
            bool hole = data.compare(at, n, zero, 0, n) == 0;
            if (dmiFileWrite(f, data.data() + at, (unsigned)n, hole) != (long)n) {
                int err = errno;
                dmiFileClose(f);
                return err != 0 ? err : EIO;
            }
        }
        return dmiFileClose(f) == 0 ? 0 : errno;
    }

    std::string base, mnt;
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    void *fsHandle = nullptr;
    size_t fsHandleLen = 0;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<activeMigrations> list;
    std::map<std::string, std::string> server;
};

// A stub with holes: cat blocks until the handler recalls it, then prints
// the original bytes; the file is premigrated afterwards with no log left.
TEST_F(RecallKernel, CatOfAStubWithHolesGetsTheOriginalBytes) {
    if (runOuter("CatOfAStubWithHolesGetsTheOriginalBytes"))
        return;
    std::string path = mnt + "/holes";
    {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        std::string a = pattern(200000, 'a'), b = pattern(70000, 'k');
        ASSERT_EQ((ssize_t)a.size(), pwrite(fd, a.data(), a.size(), 0));
        ASSERT_EQ((ssize_t)b.size(), pwrite(fd, b.data(), b.size(), 1 << 20));
        ASSERT_EQ(0, ftruncate(fd, (2 << 20) + 123));
        close(fd);
    }
    ASSERT_NO_FATAL_FAILURE(migrate(path, DMI_MIG_MIGRATED, 0x40));
    const std::string original = server[path];

    vudtest::KernelChild cat;
    cat.start({"cat", path}, false);
    std::vector<char> buf(8192);
    ASSERT_TRUE(nextEvent(buf, 5000)) << "the read raised an event";
    EXPECT_FALSE(cat.waitMs(300)) << "cat waits for the recall";
    std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
    ASSERT_EQ(17u, rec->eventType);
    // Through the request entries: a success leaves errno 0.
    errno = EBADF;
    ASSERT_EQ(0, dmiEntryRequestRecall(rec.get(), nullptr, 0)) << strerror(errno);
    EXPECT_EQ(0, errno);
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(path));
    EXPECT_TRUE(fs::exists(recallLogOf(path)));
    EXPECT_EQ(0, transfer(rec.get()));
    rec->comm = 0;
    rec->resStat = 3;
    errno = EBADF;
    EXPECT_EQ(0, dmiEntryFinishRecall(sid, rec.get())) << strerror(errno);
    EXPECT_EQ(0, errno);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_EQ(0, cat.code());
    EXPECT_TRUE(cat.text == original) << "cat printed " << cat.text.size() << " bytes";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path));
    EXPECT_FALSE(fs::exists(recallLogOf(path)));
    // The holes stayed holes.
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_LT((long long)st.st_blocks * 512, (long long)original.size());

    // A second reader needs no recall at all.
    vudtest::KernelChild again;
    again.start({"cat", path}, false);
    ASSERT_TRUE(again.waitMs(5000));
    EXPECT_TRUE(again.text == original);
}

// The handler killed during the transfer: the reader stays blocked (no
// zeros) until the handler's session is taken over, then gets an errno;
// the recovery makes the file a stub again, its object still the one on
// the server, and the next cat gets the bytes.
TEST_F(RecallKernel, HandlerKilledDuringTheTransfer) {
    if (runOuter("HandlerKilledDuringTheTransfer"))
        return;
    std::string path = mnt + "/killed";
    writeFile(path, pattern(1 << 20, 'z'));
    ASSERT_NO_FATAL_FAILURE(migrate(path, DMI_MIG_MIGRATED, 0x80));
    const std::string original = server[path];
    std::string ready = base + "/ready", taken = base + "/taken";

    vudtest::KernelChild handler;
    handler.startFn([&] {
        facade->setSID(0);
        sid = facade->createSession(0, "rec2", 0);
        if (sid == 0)
            return 10;
        dm_eventset_t set =
            DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
        if (dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0)
            return 11;
        writeFile(ready, "1");
        std::vector<char> buf(8192);
        if (!nextEvent(buf, 10000))
            return 12;
        std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
        if (dmiRequestRecall(rec.get(), nullptr, 0) != 0)
            return 13;
        if (transfer(rec.get(), 512 << 10) != 0)
            return 14;
        writeFile(taken, "1");
        pause();
        return 15;
    });
    for (int i = 0; i < 1000 && access(ready.c_str(), F_OK) != 0 && !handler.ended(); ++i)
        usleep(10000);
    ASSERT_EQ(0, access(ready.c_str(), F_OK)) << "the handler ended with " << handler.code();
    vudtest::KernelChild cat;
    cat.start({"cat", path});
    for (int i = 0; i < 1000 && access(taken.c_str(), F_OK) != 0 && !handler.ended(); ++i)
        usleep(10000);
    ASSERT_EQ(0, access(taken.c_str(), F_OK)) << "the handler ended with " << handler.code();
    handler.kill9();
    EXPECT_FALSE(cat.waitMs(500)) << "the reader stays blocked";
    EXPECT_EQ("", cat.text) << "no zeros";

    // The successor takes the session over: the reader gets an errno.
    ASSERT_EQ(0, dmiRecoverObsoletedSession(sid, "rec2", 0)) << strerror(errno);
    ASSERT_TRUE(cat.waitMs(10000));
    EXPECT_NE(0, cat.code());
    EXPECT_EQ(std::string::npos, cat.text.find(std::string(16, '\0'))) << "no zeros";
    EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(path));
    EXPECT_TRUE(fs::exists(recallLogOf(path)));

    // The recovery: a stub again, linked to its object.
    ASSERT_EQ(0, dmiTransRecoverFS(sid, mnt.c_str(), getMyInstanceNo(), nullptr));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    EXPECT_FALSE(fs::exists(recallLogOf(path)));
    {
        std::unique_ptr<mkMigFile> r = record(path, 0);
        ASSERT_EQ(1, handleSetWithPath(&r->handle, path.c_str()));
        ASSERT_EQ(0, dmiGetDMAttrib(r.get()));
        handleFree(&r->handle);
        std::unique_ptr<mkMigFile> want = record(path, 0x80);
        EXPECT_EQ(0, memcmp(want->extObjId.bytes, r->extObjId.bytes, sizeof r->extObjId.bytes));
    }

    // Events come here again; the next reader gets the bytes.
    dm_eventset_t set =
        DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
    ASSERT_EQ(0, dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX));
    vudtest::KernelChild again;
    again.start({"cat", path}, false);
    std::vector<char> buf(8192);
    ASSERT_TRUE(nextEvent(buf, 5000));
    std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
    ASSERT_EQ(0, dmiRequestRecall(rec.get(), nullptr, 0)) << strerror(errno);
    EXPECT_EQ(0, transfer(rec.get()));
    rec->comm = 0;
    rec->resStat = 3;
    EXPECT_EQ(0, dmiFinishRecall(sid, rec.get())) << strerror(errno);
    ASSERT_TRUE(again.waitMs(10000));
    EXPECT_TRUE(again.text == original) << again.text.size() << " bytes";
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path));
}

// A completion that finds another object id aborts the read and leaves the
// record alone; a cancelled recall puts the stub back and aborts with
// EACCES.
TEST_F(RecallKernel, ChangedIdOrCancelAbortsAndKeepsTheStub) {
    if (runOuter("ChangedIdOrCancelAbortsAndKeepsTheStub"))
        return;
    std::string path = mnt + "/cancel";
    writeFile(path, pattern(200000, 'c'));
    ASSERT_NO_FATAL_FAILURE(migrate(path, DMI_MIG_MIGRATED, 0x90));
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "another id");
        vudtest::KernelChild cat;
        cat.start({"cat", path});
        std::vector<char> buf(8192);
        ASSERT_TRUE(nextEvent(buf, 5000));
        std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
        ASSERT_EQ(0, dmiRequestRecall(rec.get(), nullptr, 0)) << strerror(errno);
        rec->comm = 0;
        rec->resStat = 3;
        if (cancel) {
            ASSERT_EQ(0, DmiMarkFileToCancelRec(sid, rec->handle, rec->token));
            EXPECT_EQ(DMI_MIG_RECALL_CANCELLED, state(path));
            EXPECT_EQ(0, dmiCancelRecall(sid, rec.get()));
        } else {
            rec->extObjId.bytes[5] ^= 0xFF;
            errno = 0;
            EXPECT_EQ(-1, dmiFinishRecall(sid, rec.get()));
            EXPECT_EQ(EACCES, errno);
        }
        ASSERT_TRUE(cat.waitMs(5000));
        EXPECT_NE(0, cat.code());
        // The kernel passes EACCES on to the reader as EPERM.
        EXPECT_TRUE(cat.text.find(strerror(EACCES)) != std::string::npos ||
                    cat.text.find(strerror(EPERM)) != std::string::npos)
            << cat.text;
        std::unique_ptr<mkMigFile> r = record(path, 0);
        ASSERT_EQ(1, handleSetWithPath(&r->handle, path.c_str()));
        ASSERT_EQ(0, dmiGetDMAttrib(r.get()));
        handleFree(&r->handle);
        EXPECT_EQ(0x90 + 5, r->extObjId.bytes[5]) << "the stored id is kept";
        if (cancel) {
            EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
            EXPECT_FALSE(fs::exists(recallLogOf(path)));
        } else {
            // Left in recall for the recovery, which makes it a stub again.
            EXPECT_EQ(DMI_MIG_IN_PROGRESS, state(path));
            xdsm_handle_t h{};
            ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
            EXPECT_EQ(0, dmiTransRecoverFile(sid, h, mnt.c_str(), DMI_TRANS_REC));
            handleFree(&h);
            EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
        }
    }
    // A null record does nothing.
    EXPECT_EQ(0, dmiCancelRecall(sid, nullptr));
}

// Partial recalls of a stub in partial mode: a range behind a gap leaves
// the resident head as it was (the gap still raises events and reads the
// server's bytes, never zeros); the file turns premigrated only once no
// part of it is left to recall.
TEST_F(RecallKernel, PartialRecallsKeepTheHeadAndTurnPremigratedWhenWhole) {
    if (runOuter("PartialRecallsKeepTheHeadAndTurnPremigratedWhenWhole"))
        return;
    const size_t mib = 1 << 20;
    std::string path = mnt + "/parts";
    writeFile(path, pattern(3 * mib, 'r'));
    ASSERT_NO_FATAL_FAILURE(
        migrate(path, DMI_MIG_MIGRATED, 0x70, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL));
    const std::string original = server[path];
    auto dataSize = [&]() {
        std::unique_ptr<mkMigFile> r = record(path, 0);
        EXPECT_EQ(1, handleSetWithPath(&r->handle, path.c_str()));
        EXPECT_EQ(0, dmiGetDMAttrib(r.get()));
        handleFree(&r->handle);
        return r->dataSize;
    };
    struct Step {
        size_t off;
        int state;       // after the recall
        uint64_t head;   // the resident head the record claims
    } steps[] = {{mib, DMI_MIG_MIGRATED, 0}, {0, DMI_MIG_MIGRATED, mib}, {2 * mib, DMI_MIG_PREMIGRATED, 3 * mib}};
    for (const Step &st : steps) {
        SCOPED_TRACE("range at " + std::to_string(st.off));
        vudtest::KernelChild dd;
        dd.start({"dd", "if=" + path, "iflag=skip_bytes,count_bytes", "skip=" + std::to_string(st.off),
                  "count=" + std::to_string(mib), "bs=65536", "status=none"},
                 false);
        std::vector<char> buf(8192);
        ASSERT_TRUE(nextEvent(buf, 5000));
        std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
        rec->recallMode = DMI_RECALL_PARTIAL;
        rec->offset = st.off;
        rec->length = mib;
        ASSERT_EQ(0, dmiRequestRecall(rec.get(), nullptr, 0)) << strerror(errno);
        EXPECT_EQ(0, transfer(rec.get()));
        rec->comm = 0;
        rec->resStat = 2;
        EXPECT_EQ(0, dmiFinishRecall(sid, rec.get())) << strerror(errno);
        for (int more = 0; more < 20 && !dd.ended(); more++) {
            // Reads beyond what was recalled raise events of their own.
            if (!nextEvent(buf, 200))
                continue;
            auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf.data());
            dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
        }
        ASSERT_TRUE(dd.status >= 0 || dd.waitMs(5000));
        EXPECT_TRUE(dd.text == original.substr(st.off, mib)) << dd.text.size() << " bytes";
        EXPECT_EQ(st.state, state(path));
        if (st.state == DMI_MIG_MIGRATED) {
            EXPECT_EQ(st.head, dataSize());
        }
    }
    EXPECT_TRUE(vudtest::kernelReadFile(path) == original);
}

// A WRITE on a premigrated file: answered without a transfer, the file
// resident afterwards; a READ on it is continued as it is.
TEST_F(RecallKernel, WriteOnAPremigratedFileLeavesItResident) {
    if (runOuter("WriteOnAPremigratedFileLeavesItResident"))
        return;
    std::string path = mnt + "/pre";
    writeFile(path, pattern(300000, 'p'));
    ASSERT_NO_FATAL_FAILURE(migrate(path, DMI_MIG_PREMIGRATED, 0x50));

    vudtest::KernelChild writer;
    writer.start({"dd", "if=/dev/zero", "of=" + path, "bs=10", "count=1", "conv=notrunc",
                  "status=none"});
    std::vector<char> buf(8192);
    ASSERT_TRUE(nextEvent(buf, 5000));
    std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
    ASSERT_EQ(18u, rec->eventType);
    errno = 0;
    EXPECT_EQ(-1, dmiRequestRecall(rec.get(), nullptr, 0));
    EXPECT_EQ(EAGAIN, errno) << "answered, nothing to transfer";
    handleFree(&rec->handle);
    ASSERT_TRUE(writer.waitMs(5000));
    EXPECT_EQ(0, writer.code()) << writer.text;
    EXPECT_EQ(DMI_MIG_RESIDENT, state(path));
    EXPECT_EQ(std::string(10, '\0') + pattern(300000, 'p').substr(10),
              vudtest::kernelReadFile(path));
}

// A premigrated file read again and again: after its first read the
// broker raises nothing for its reads.  A write then still waits on its
// WRITE, which leaves the file resident before a byte changes, and the stub
// step prepared at the premigration fails (the file changed) without
// punching the new bytes.
TEST_F(RecallKernel, ReadsOfAPremigratedFileGoUnseenAndAWriteStillStopsTheStubStep) {
    if (runOuter("ReadsOfAPremigratedFileGoUnseenAndAWriteStillStopsTheStubStep"))
        return;
    std::string path = mnt + "/pre-read";
    const std::string original = pattern(1 << 20, 'q');
    writeFile(path, original);
    server[path] = original;
    struct timespec t[2] = {{kNow - 600, 0}, {kNow - 600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
    std::unique_ptr<mkMigFile> rec = record(path, 0x60);
    ASSERT_EQ(0, dmiPrepareMig(sid, rec.get())) << strerror(errno);
    rec->resStat = DMI_MIG_PREMIGRATED;
    rec->dataSize = 0;
    ASSERT_EQ(0, dmiFinishMig(sid, rec.get())) << strerror(errno);
    ASSERT_EQ(DMI_MIG_PREMIGRATED, state(path));

    // The accesses the broker's kernel group raised so far.
    auto raised = [] {
        std::string d = dmemu_dump();
        size_t at = d.find("\"accesses\":");
        return at == std::string::npos ? 0ull : std::strtoull(d.c_str() + at + 11, nullptr, 10);
    };
    auto cat = [&] {
        vudtest::KernelChild c;
        c.start({"cat", path});
        return c.waitMs(10000) && c.code() == 0 && c.text == original;
    };
    ASSERT_TRUE(cat()) << "the first cat";
    unsigned long long quiet = ~0ull;
    for (int i = 0; i < 20 && quiet != 0; i++) {
        usleep(100000);
        unsigned long long before = raised();
        ASSERT_TRUE(cat());
        quiet = raised() - before;
    }
    EXPECT_EQ(0u, quiet) << "every cat of the premigrated file raised accesses";
    std::vector<char> buf(8192);
    size_t rlen = 0;
    EXPECT_NE(0, dm_get_events(sid, 1, 0, buf.size(), buf.data(), &rlen)) << "a read raised an event";

    vudtest::KernelChild writer;
    writer.start({"dd", "if=/dev/zero", "of=" + path, "bs=10", "count=1", "conv=notrunc",
                  "status=none"});
    ASSERT_TRUE(nextEvent(buf, 5000)) << "the write raised no event";
    EXPECT_FALSE(writer.ended()) << "the write did not wait for its event";
    EXPECT_TRUE(vudtest::kernelReadFile(path) == original) << "written before its event was answered";
    std::unique_ptr<mkMigFile> ev = fromEvent(buf, path);
    ASSERT_EQ(18u, ev->eventType);
    errno = 0;
    EXPECT_EQ(-1, dmiRequestRecall(ev.get(), nullptr, 0));
    EXPECT_EQ(EAGAIN, errno) << "answered, nothing to transfer";
    handleFree(&ev->handle);
    ASSERT_TRUE(writer.waitMs(5000));
    EXPECT_EQ(0, writer.code()) << writer.text;
    EXPECT_EQ(DMI_MIG_RESIDENT, state(path));
    const std::string written = std::string(10, '\0') + original.substr(10);
    EXPECT_TRUE(vudtest::kernelReadFile(path) == written);

    // The stub step of the premigration's record: refused, nothing punched.
    rec->resStat = DMI_MIG_MIGRATED;
    EXPECT_NE(0, dmiFinishMig(sid, rec.get())) << "a changed file was made a stub";
    EXPECT_EQ(DMI_MIG_RESIDENT, state(path));
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_GE(st.st_blocks * 512, static_cast<long long>(original.size()) - 4096) << "punched";
    EXPECT_TRUE(vudtest::kernelReadFile(path) == written);
}

// Short of space: the demand migration runs its program with its arguments
// six times, 60 s (a seam here) apart, then the reader gets ENOSPC and the
// file stays a stub.  An unreadable pool is an error at once, no demand
// migration.
TEST_F(RecallKernel, ShortOfSpaceRunsTheDemandMigrationSixTimesThenENOSPC) {
    if (runOuter("ShortOfSpaceRunsTheDemandMigrationSixTimesThenENOSPC"))
        return;
    std::string path = mnt + "/big";
    writeFile(path, pattern(400000, 'q'));
    ASSERT_NO_FATAL_FAILURE(migrate(path, DMI_MIG_MIGRATED, 0x60));
    std::string runs = base + "/runs", program = base + "/automig";
    writeFile(program, "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + runs + "'\n");
    ASSERT_EQ(0, chmod(program.c_str(), 0755));
    dmiSetDemandMigrationProgram(program.c_str());
    dmiSetRecallSleep(noSleep);
    dmiSetPoolSpaceFn(fakePool);
    dmiSetFilePoolFn(poolZero);

    struct Case {
        bool readable;
        int runs;
        const char *reader; // what cat says
    } cases[] = {{true, 6, "No space left on device"}, {false, 0, "Input/output error"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.readable ? "pool short of space" : "pool unreadable");
        unlink(runs.c_str());
        poolBytes = 1000;
        poolReadable = c.readable;
        vudtest::KernelChild cat;
        cat.start({"cat", path});
        std::vector<char> buf(8192);
        ASSERT_TRUE(nextEvent(buf, 5000));
        std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
        errno = 0;
        EXPECT_EQ(-1, dmiRequestRecall(rec.get(), nullptr, 0));
        EXPECT_EQ(EAGAIN, errno);
        ASSERT_TRUE(cat.waitMs(5000));
        EXPECT_NE(0, cat.code());
        EXPECT_NE(std::string::npos, cat.text.find(c.reader)) << cat.text;
        std::string ran = fs::exists(runs) ? vudtest::kernelReadFile(runs) : "";
        std::string line = "-2|pool1::" + mnt + "\n", want;
        for (int i = 0; i < c.runs; i++)
            want += line;
        EXPECT_EQ(want, ran);
        // The file is left as the recall found it: a stub, marked in recall
        // until the recovery (a recall that never transferred anything).
        int s = state(path);
        EXPECT_TRUE(s == DMI_MIG_MIGRATED || s == DMI_MIG_IN_PROGRESS) << s;
        xdsm_handle_t h{};
        ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
        EXPECT_EQ(0, dmiTransRecoverFile(sid, h, mnt.c_str(), DMI_TRANS_REC));
        handleFree(&h);
        EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    }
}

// The demand migration of a recall short of space is the installed
// vudautomig of the installation directory, found without the search path
// (the daemons' units have none that holds it), and it starts with the
// signals a program expects, not the recall worker's ignored ones.
TEST_F(RecallKernel, ShortOfSpaceStartsTheInstalledDemandMigration) {
    if (runOuter("ShortOfSpaceStartsTheInstalledDemandMigration"))
        return;
    std::string path = mnt + "/big";
    writeFile(path, pattern(400000, 'q'));
    ASSERT_NO_FATAL_FAILURE(migrate(path, DMI_MIG_MIGRATED, 0x60));
    std::string inst = base + "/inst", runs = base + "/runs";
    ASSERT_EQ(0, mkdir(inst.c_str(), 0755));
    writeFile(inst + "/vudautomig", "#!/bin/sh\nprintf '%s|%s|%s|%s\\n' \"$0\" \"$1\" \"$2\" "
                                    "\"$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\" >> '" +
                                        runs + "'\n");
    ASSERT_EQ(0, chmod((inst + "/vudautomig").c_str(), 0755));
    vudtest::ScopedEnv dir("VUD_DIR", inst.c_str());
    vudtest::ScopedEnv search("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    dmiSetRecallSleep(noSleep);
    dmiSetPoolSpaceFn(fakePool);
    dmiSetFilePoolFn(poolZero);
    poolBytes = 1000;
    poolReadable = true;

    vudtest::KernelChild cat;
    cat.start({"cat", path});
    std::vector<char> buf(8192);
    ASSERT_TRUE(nextEvent(buf, 5000));
    std::unique_ptr<mkMigFile> rec = fromEvent(buf, path);
    struct sigaction ignore{}, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTERM, &ignore, &old);
    errno = 0;
    EXPECT_EQ(-1, dmiRequestRecall(rec.get(), nullptr, 0));
    EXPECT_EQ(EAGAIN, errno);
    sigaction(SIGTERM, &old, nullptr);
    ASSERT_TRUE(cat.waitMs(5000));
    EXPECT_NE(std::string::npos, cat.text.find("No space left on device")) << cat.text;
    std::string ran = fs::exists(runs) ? vudtest::kernelReadFile(runs) : "";
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = ran.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(ran.substr(at, nl - at));
    ASSERT_EQ(6u, lines.size()) << "the demand migration ran: " << ran;
    std::string want = inst + "/vudautomig|-2|pool1::" + mnt + "|";
    for (const std::string &l : lines) {
        ASSERT_EQ(want, l.substr(0, want.size())) << l;
        unsigned long long ignored = std::strtoull(l.c_str() + want.size(), nullptr, 16);
        EXPECT_EQ(0u, ignored & (1ull << (SIGTERM - 1))) << "SIGTERM ignored in " << l;
    }
    xdsm_handle_t h{};
    ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
    EXPECT_EQ(0, dmiTransRecoverFile(sid, h, mnt.c_str(), DMI_TRANS_REC));
    handleFree(&h);
}

// The space monitor's session: a PING gets the 76-byte answer; with blocks
// free but no inode the held NOSPACE events are answered with status 2
// and message 9063.
TEST_F(RecallKernel, MonitorAnswersPingAndRefusesSpaceWithoutInodes) {
    if (runOuter("MonitorAnswersPingAndRefusesSpaceWithoutInodes"))
        return;
    dm_sessid_t sender = 0;
    ASSERT_EQ(0, dm_create_session(0, const_cast<char *>("sct1"), &sender));
    fileStat request{};
    snprintf(request.fsName, sizeof request.fsName, "%s", mnt.c_str());
    request.cmd = 2;
    request.status = 1;
    ASSERT_EQ(getpid(), dmiMasterPid(1)); // the monitor registers itself at its start
    ASSERT_EQ(0, dmiSendPing(sender, sid, "are you there"));
    EXPECT_EQ(0, dmiQuerySpaceStatus(sid, &request, 1024));
    std::vector<char> buf(8192);
    bool got = false;
    for (int i = 0; i < 300 && !got; i++) {
        size_t rlen = 0;
        if (dm_get_events(sender, 1, 0, buf.size(), buf.data(), &rlen) == 0)
            got = true;
        else
            usleep(10000);
    }
    ASSERT_TRUE(got) << "the answer came back";
    auto *m = reinterpret_cast<const dm_eventmsg_t *>(buf.data());
    EXPECT_EQ((uint32_t)DM_EVENT_USER, m->ev_type);
    ASSERT_EQ(DMI_USER_MSG_SIZE, DM_GET_LEN(m, ev_data));
    dmiUserMsg answer{};
    ASSERT_TRUE(dmiUserMsgRead(reinterpret_cast<const uint8_t *>(buf.data()) + m->ev_data.vd_offset,
                               DM_GET_LEN(m, ev_data), &answer));
    EXPECT_EQ(1, answer.kind);
    EXPECT_EQ(sid, answer.senderSid);
    EXPECT_STREQ("VUDMOND_OK", answer.text);
    // Nothing else is pending: a second drain answers nothing.
    EXPECT_EQ(0, dmiQuerySpaceStatus(sid, &request, 1024));
    dm_destroy_session(sender);

    std::string log = base + "/error.log";
    ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
    ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(log));
    dmiSetFsStatFn(fakeFsStat);
    struct Case {
        uint64_t avail, inodes;
        int demand, status, rc;
        bool msg;
    } cases[] = {
        {500, 0, 0, 2, 0, true},  // blocks but no inode: refused, 9063
        {500, 10, 0, 1, 0, false}, // space and inodes: continued
        {20, 10, 0, 2, 0, false},  // 2 % exactly is short: held
    };
    dm_fsid_t fsid = 0;
    ASSERT_EQ(0, dm_handle_to_fsid(fsHandle, fsHandleLen, &fsid));
    dm_eventset_t events = DMEV_BIT(DM_EVENT_NOSPACE);
    ASSERT_EQ(0, dm_set_eventlist(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &events, DM_EVENT_MAX));
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) |
                        DMEV_BIT(DM_EVENT_TRUNCATE) | DMEV_BIT(DM_EVENT_NOSPACE);
    ASSERT_EQ(0, dm_set_disp(sid, fsHandle, fsHandleLen, DM_NO_TOKEN, &set, DM_EVENT_MAX));
    for (const Case &c : cases) {
        // A writer short of space: its NOSPACE event is kept by the drain.
        dmemu_answer_t writer{};
        ASSERT_EQ(0, dmemu_nospace(fsid, 0, &writer));
        ASSERT_EQ(1, writer.raised);
        EXPECT_EQ(0, dmiQuerySpaceStatus(sid, &request, 1024));
        dmemu_answer_t now{};
        ASSERT_EQ(0, dmemu_answer_of(writer.id, 0, &now));
        EXPECT_EQ(0, now.answered) << "held until the measurement";
        fsFigures = hsmFsStat{};
        fsFigures.totalBlocks = 1000;
        fsFigures.availBlocks = c.avail;
        fsFigures.freeFiles = c.inodes;
        request.status = 1;
        truncate(log.c_str(), 0);
        EXPECT_EQ(c.rc, dmiCmdStatus(sid, &request, c.demand)) << c.avail << "/" << c.inodes;
        EXPECT_EQ(c.status, request.status) << c.avail << "/" << c.inodes;
        EXPECT_EQ(c.msg, vudtest::kernelReadFile(log).find("9063") != std::string::npos)
            << vudtest::kernelReadFile(log);
        ASSERT_EQ(0, dmemu_answer_of(writer.id, 0, &now));
        if (c.status == 1) {
            EXPECT_EQ(1, now.answered);
            EXPECT_EQ(DM_RESP_CONTINUE, now.response);
        } else if (c.msg) {
            EXPECT_EQ(1, now.answered);
            EXPECT_EQ(DM_RESP_ABORT, now.response);
            EXPECT_EQ(ENOSPC, now.reterror);
        } else {
            EXPECT_EQ(0, now.answered) << "short of space: still held";
            request.status = 1;
            fsFigures.availBlocks = 500;
            EXPECT_EQ(0, dmiCmdStatus(sid, &request, 0));
            ASSERT_EQ(0, dmemu_answer_of(writer.id, 0, &now));
            EXPECT_EQ(1, now.answered);
        }
    }
    vudtest::closeErrorLog();
}

// The recall modes of a stub whose stub size is 1 MiB.
TEST_F(RecallKernel, RecallModes) {
    if (runOuter("RecallModes"))
        return;
    std::string path = mnt + "/modes";
    writeFile(path, pattern(4 << 20, 'm'));
    xdsm_handle_t h{};
    ASSERT_EQ(1, handleSetWithPath(&h, path.c_str()));
    dm_stat_t st{};
    st.dt_mode = 0100644;
    dmiInfo normal{}, partial{};
    partial.mi_flag1 = 8;
    const uint64_t mib = 1 << 20;
    struct Case {
        unsigned event;
        int64_t off;
        uint64_t len;
        int state;
        unsigned mode;
        const dmiInfo *rec;
        int want;
    } cases[] = {
        {17, 0, mib, 2, 0100644, &normal, 5}, {17, 1, mib, 2, 0100644, &normal, 1},
        {17, 1, mib, 10, 0100644, &normal, 2}, {18, 0, 10, 2, 0100644, &normal, 1},
        {17, 1, mib, 2, 0100644, &partial, 6}, {17, 1, mib, 10, 0100644, &partial, 7},
        {17, 1, mib, 2, 0100755, &partial, 1}, {17, 0, 10, 2, 0100755, &partial, 5},
    };
    for (const Case &c : cases) {
        st.dt_mode = c.mode;
        uint64_t minStream = 0;
        EXPECT_EQ(c.want, DmiRecallMode(sid, h, DM_NO_TOKEN, c.event, mib, &minStream, c.off,
                                        c.len, c.state, st, *c.rec))
            << c.event << " " << c.off << " " << c.state << " " << std::oct << c.mode;
    }
    // Recalls disabled on the file system: no mode.
    xdsm_handle_t stateHandle{};
    ASSERT_EQ(0, dmiGetFSStateHandle(sid, h, 0, &stateHandle, nullptr));
    fsmState fsState{};
    ASSERT_EQ(0, dmiGetFSState(sid, &stateHandle, &fsState));
    fsState.flags &= (uint8_t)~FSM_RECALL_ENABLED;
    ASSERT_EQ(0, dmiSetFSState(sid, &stateHandle, &fsState));
    EXPECT_EQ(-1, DmiRecallMode(sid, h, DM_NO_TOKEN, 17, mib, nullptr, 1, mib, 2, st, normal));
    handleFree(&stateHandle);
    handleFree(&h);
}

} // namespace
