// The migrate-out of files through the real kernel: a loop-mounted ext4 in a
// private mount namespace under the DMAPI layer's broker, configured as this
// node's managed file system, and a migration queue that sends the files to
// the storage-server test peer.  After the server's commit a migrated file
// is a stub (same size, no blocks) whose object the peer holds byte for
// byte; a premigrated one stays resident; a refused transaction leaves the
// file resident without a migration record.  Also the preparation's
// results, a stub whose file-system entry is gone, and the attribute update
// of a migrated object.
#include "hsm/migration/migrate_out.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "foundation/memory_pools.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/migfs_admin.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/dmi_file_state.h"
#include "hsm/dmapi/dmi_migrate.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsmapi.h"
#include "hsm/migration/tests/sender_fixture.h"
#include "hsm/migration/txn_list.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/build_paths.h"
#include "emulation/dmapi/wire.h"
#include "testing/broker_requests.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/kernel_rerun.h"
#include "testing/managed_node.h"
#include "testing/peer/peer_objects.h"

namespace {

namespace fs = std::filesystem;
using sendtest::Bytes;

const char kInner[] = "VUD_MIGRATE_OUT_INNER";
const long kNow = 1900000000;

long fixedClock() { return kNow; }

Bytes idFor(int n) {
    Bytes id(28, 0);
    id[0] = 0x6D;
    id[27] = static_cast<uint8_t>(n);
    return id;
}

// The results of the objects that failed, in order.
std::vector<int> failures;

int progress(int code, TxnBlock *block, void *) {
    if (code == TL_FAILED)
        failures.push_back(block->txnRc);
    return 140;
}

// MigrCallBack, with what it answered to each code.
std::vector<std::pair<int, int>> migrCalls;

int recordingMigr(int code, TxnBlock *block, void *data) {
    int rc = MigrCallBack(code, block, data);
    migrCalls.emplace_back(code, rc);
    return rc;
}

class MigrateOut : public verbtest::PeerFixture {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        base = b;
        vudtest::startKernelBroker(base, "", &mnt, &brokerPid);
        if (HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(vudtest::configureManagedNode(mnt));
        PeerFixture::SetUp();
        storeDir = base + "/store";
        fs::create_directories(storeDir);
        store = std::make_shared<vudpeer::PeerObjectStore>(storeDir);
        vudpeer::installObjectHandlers(server, txn, store);

        // The cluster file system's library: the finish step's change check
        // stats through it.
        ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                                  RTLD_NOW | RTLD_GLOBAL))
            << dlerror();
        hsmSetWhoAmI("vudtest");
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService()) << strerror(errno);
        sid = facade->createSession(0, "migrate-out", 0);
        ASSERT_NE(0u, sid) << strerror(errno);
        facade->setSID(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        opts->diskbuffsize = 32;
        opts->hsmgroupedmigrate = 1;
        opts->txnbytelimit = 64 << 20;
        optionsP = opts.get();
        list.reset(new activeMigrations());
        dmiSetMigClock(fixedClock);
        ASSERT_EQ(0, dmiCreateFSState(sid, mnt.c_str())) << strerror(errno);
    }
    void TearDown() override {
        if (base.empty())
            return;
        for (fileSpec_t *s : specs)
            fmDeleteFileSpec(s);
        PeerFixture::TearDown();
        optionsP = nullptr;
        dmiSetMigClock(nullptr);
        if (sid != 0)
            facade->destroySession(sid, 1);
        if (brokerPid > 0) {
            dmemu_stop_broker();
            for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; i++)
                usleep(10000);
        }
    }
    bool runOuter(const char *test) {
        if (!base.empty())
            return false;
        char d[] = "/tmp/migrate-out-XXXXXX";
        EXPECT_NE(mkdtemp(d), nullptr);
        vudtest::runKernelInner(kInner, d, (std::string("MigrateOut.") + test).c_str(),
                                {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
        return true;
    }
    // A file of the managed file system, last changed long ago, with its
    // file spec (its own object id) and attributes.
    fileSpec_t *file(const std::string &name, const Bytes &data, Attrib *attrib,
                     long mtime = kNow - 600) {
        const std::string path = mnt + "/" + name;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(static_cast<ssize_t>(data.size()), write(fd, data.data(), data.size()));
        fsync(fd);
        close(fd);
        struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        EXPECT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
        fileSpec_t *spec = fmNewFileSpec(mnt.c_str(), "", ("/" + name).c_str());
        fmSetfsID(spec, 3);
        spec->bIsFSCaseSensitive = 1;
        specs.push_back(spec);
        const Bytes id = idFor(static_cast<int>(specs.size()));
        memcpy(spec->extObjId.bytes, id.data(), id.size());
        memset(attrib, 0, sizeof *attrib);
        // The loop-mounted file system keeps no ACLs: 438 is a warning.
        const int rc = fioGetAttrib(spec, attrib, 0);
        EXPECT_TRUE(rc == 0 || rc == 438) << rc;
        attrib->os = ATTRIB_OS_UNIX;
        attrib->clientKind = 1;
        attrib->build = ATTRIB_BUILD_LEVEL;
        attrib->mod = ATTRIB_MOD_LEVEL;
        attrib->mcNum = 2;
        attrib->cgNum = 1;
        attrib->bindInfo = 2;
        return spec;
    }
    // One file migrated (kind 2) or premigrated (kind 1) in a queue of its
    // own; the result of ending the queue.
    int migrate(fileSpec_t *spec, Attrib *attrib, uint8_t kind,
                const std::vector<int> &expectedFailures = {}) {
        hsmTxnObject *q = hsmTlNewTransaction(session, progress, 0, nullptr);
        EXPECT_NE(q, nullptr);
        EXPECT_EQ(hsmTlInitialzeEx(q, 64 << 20, 8, 4), 0);
        hsmTlSetTxnType(q, TL_TYPE_SPACE_MGMT);
        EXPECT_EQ(hsmTlInit(q), 0);
        EXPECT_EQ(hsmTlRegMigrCB(q, recordingMigr), 0);
        int preset = -1;
        EXPECT_EQ(hsmTlMigrObj(q, TL_KIND_MIGRATE, spec, attrib, kind, &preset), 0);
        EXPECT_EQ(preset, 0);
        failures.clear();
        migrCalls.clear();
        int rc = hsmTlEnd(q);
        hsmTlDeleteTransaction(q);
        EXPECT_EQ(failures, expectedFailures);
        for (auto [code, answer] : migrCalls)
            if (answer != 140)
                ADD_FAILURE() << "MigrCallBack answered " << answer << " to " << code;
        return rc;
    }
    std::string pathOf(const std::string &name) const { return mnt + "/" + name; }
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
    static long long blocksOf(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_blocks) : -1;
    }
    static long long sizeOf(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    }

    std::string base, mnt, storeDir;
    int brokerPid = 0;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    std::unique_ptr<clientOptions> opts;
    std::unique_ptr<activeMigrations> list;
    std::shared_ptr<vudpeer::PeerObjectStore> store;
    std::vector<fileSpec_t *> specs;
};

TEST_F(MigrateOut, ACommittedFileBecomesAStubWithItsServerCopy) {
    if (runOuter("ACommittedFileBecomesAStubWithItsServerCopy"))
        return;
    const Bytes data = sendtest::randomBytes(1 << 20, 5);
    Attrib a;
    fileSpec_t *spec = file("big", data, &a);
    // The file is still resident while the transaction is open: the stub
    // is made only after the server's commit.
    int stateAtEnd = -1;
    txn->setVerdict([&](const vudpeer::PeerTxnRecord &) {
        stateAtEnd = state(pathOf("big"));
        return vudpeer::TxnVote{1, 0};
    });
    ASSERT_EQ(migrate(spec, &a, TL_MIG_MIGRATE), 0);
    EXPECT_EQ(stateAtEnd, DMI_MIG_IN_PROGRESS);
    EXPECT_EQ(state(pathOf("big")), DMI_MIG_MIGRATED);
    EXPECT_TRUE(hasRecord(pathOf("big")));
    EXPECT_EQ(sizeOf(pathOf("big")), 1 << 20);
    EXPECT_LT(blocksOf(pathOf("big")), 16);
    EXPECT_EQ(list->getActiveMigCount(), 0);
    auto stored = store->find(idFor(1));
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->alias, "/big");
    EXPECT_EQ(sendtest::fileDataOf(store->data(idFor(1)), 11), data);
}

TEST_F(MigrateOut, PremigratedAndRefusedFilesStayResident) {
    if (runOuter("PremigratedAndRefusedFilesStayResident"))
        return;
    // Premigrated: the data is on the server and on disk.
    const Bytes data = sendtest::randomBytes(200000, 6);
    Attrib a;
    fileSpec_t *spec = file("pm", data, &a);
    const long long before = blocksOf(pathOf("pm"));
    ASSERT_EQ(migrate(spec, &a, TL_MIG_PREMIGRATE), 0);
    EXPECT_EQ(state(pathOf("pm")), DMI_MIG_PREMIGRATED);
    EXPECT_EQ(blocksOf(pathOf("pm")), before);
    EXPECT_EQ(sendtest::readFile(pathOf("pm")), data);
    EXPECT_EQ(sendtest::fileDataOf(store->data(idFor(1)), 11), data);

    // Refused by the server: resident, no migration record, nothing stored.
    const Bytes kept = sendtest::randomBytes(100000, 7);
    fileSpec_t *refused = file("no", kept, &a);
    txn->setVote(2, 2); // one object: it fails with the reason
    EXPECT_EQ(migrate(refused, &a, TL_MIG_MIGRATE, {2}), 0);
    EXPECT_EQ(state(pathOf("no")), DMI_MIG_RESIDENT);
    EXPECT_FALSE(hasRecord(pathOf("no")));
    EXPECT_EQ(sendtest::readFile(pathOf("no")), kept);
    EXPECT_FALSE(store->find(idFor(2)).has_value());
    EXPECT_EQ(list->getActiveMigCount(), 0);
}

// The status file's summary as it stands.
status statusNow(const std::string &mnt) {
    status summary{};
    std::vector<StoragePoolMigStatus> pools;
    FsmsStatStoragePool file(mnt.c_str());
    EXPECT_EQ(0, file.Open(mnt.c_str(), AccessRead));
    EXPECT_EQ(0, file.GetPools(mnt.c_str(), pools, summary));
    file.Close();
    return summary;
}

// The files of a committed transaction are counted in the status file
// once all of them are finished, in one write: two migrated and one
// premigrated file add their sums and their number to the counts of each
// kind; while the progress callback hears of their commits the counts are
// still those from before.
TEST_F(MigrateOut, TheStatusCountsOfATransactionsFilesAreWrittenTogether) {
    if (runOuter("TheStatusCountsOfATransactionsFilesAreWrittenTogether"))
        return;
    Attrib attrs[3];
    fileSpec_t *specs3[3] = {file("s1", sendtest::randomBytes(40000, 8), &attrs[0]),
                             file("s2", sendtest::randomBytes(90000, 9), &attrs[1]),
                             file("p1", sendtest::randomBytes(20000, 10), &attrs[2])};
    const uint8_t kinds[3] = {TL_MIG_MIGRATE, TL_MIG_MIGRATE, TL_MIG_PREMIGRATE};
    // Counts from earlier migrations of the file system.
    ASSERT_EQ(0, StatusReconcile(mnt.c_str(), 5, 500, 7, 700));
    const status before = statusNow(mnt);
    EXPECT_EQ(before.migratedFiles, 7u);
    static std::vector<status> atCommit;
    static std::string where;
    atCommit.clear();
    where = mnt;
    auto seen = [](int code, TxnBlock *, void *) {
        if (code == TL_COMMITTED)
            atCommit.push_back(statusNow(where));
        return 140;
    };
    hsmTxnObject *q = hsmTlNewTransaction(session, seen, 0, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(hsmTlInitialzeEx(q, 64 << 20, 8, 4), 0);
    hsmTlSetTxnType(q, TL_TYPE_SPACE_MGMT);
    ASSERT_EQ(hsmTlInit(q), 0);
    ASSERT_EQ(hsmTlRegMigrCB(q, MigrCallBack), 0);
    for (int i = 0; i < 3; i++) {
        int preset = -1;
        ASSERT_EQ(hsmTlMigrObj(q, TL_KIND_MIGRATE, specs3[i], &attrs[i], kinds[i], &preset), 0);
    }
    EXPECT_EQ(hsmTlEnd(q), 0);
    hsmTlDeleteTransaction(q);
    EXPECT_EQ(state(pathOf("s1")), DMI_MIG_MIGRATED);
    EXPECT_EQ(state(pathOf("s2")), DMI_MIG_MIGRATED);
    EXPECT_EQ(state(pathOf("p1")), DMI_MIG_PREMIGRATED);
    ASSERT_EQ(atCommit.size(), 3u);
    for (const status &s : atCommit) {
        EXPECT_EQ(s.migratedFiles, before.migratedFiles);
        EXPECT_EQ(s.shadowedFiles, before.shadowedFiles);
    }
    const status after = statusNow(mnt);
    EXPECT_EQ(after.migratedFiles, before.migratedFiles + 2);
    EXPECT_EQ(after.migratedBlocks,
              before.migratedBlocks + attrs[0].dep.sizeKB + attrs[1].dep.sizeKB);
    EXPECT_EQ(after.shadowedFiles, before.shadowedFiles + 1);
    EXPECT_EQ(after.shadowedBlocks, before.shadowedBlocks + attrs[2].dep.sizeKB);
}

// What this process's descriptors that can read or write are open to, by
// number (the listing's own left out).  Descriptors opened O_PATH are not
// listed: the DMAPI layer's copies of attributes keep one of each file
// for a few seconds, which reads nothing and holds off no lease.
std::map<std::string, std::string> openDescriptorsList() {
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        fs::path to = fs::read_symlink(e.path(), ec);
        const std::string n = e.path().filename().string();
        int fd = std::atoi(n.c_str());
        int fl = fcntl(fd, F_GETFL);
        if (!ec && fl >= 0 && (fl & O_PATH) == 0)
            out[n] = to.string();
    }
    return out;
}

// The descriptors of after not in before, as text.
std::string newDescriptors(const std::map<std::string, std::string> &before,
                           const std::map<std::string, std::string> &after) {
    std::string s;
    for (const auto &[n, to] : after) {
        auto it = before.find(n);
        if (it == before.end() || it->second != to)
            s += n + " -> " + to + "\n";
    }
    return s;
}

// Where the progress callback stops the transaction (its file's start).
std::string stopAtStart;

int stoppingProgress(int code, TxnBlock *block, void *) {
    if (code == TL_START && !stopAtStart.empty() && block->fileSpec != nullptr &&
        stopAtStart == block->fileSpec->ll)
        return TL_RC_STOP;
    return 140;
}

// The files of a transaction prepared together, or of a pattern sent one
// server transaction a file and prepared together ahead of their sends:
// each file's send reads through the descriptor its take brought (no
// check of its own with the broker), and none of those descriptors
// outlives its file's turn: after the transaction (sent whole; stopped at
// the second file's start, the files after it given up unstarted; aborted
// by the server, every file failed or given up) this process holds no
// more descriptors than before, and every file given up is resident,
// unmarked, with its bytes.
TEST_F(MigrateOut, TheFilesPreparedTogetherReadThroughTheirTakesDescriptorsAndKeepNone) {
    if (runOuter("TheFilesPreparedTogetherReadThroughTheirTakesDescriptorsAndKeepNone"))
        return;
    struct Case {
        const char *what;
        const char *stopAt; // the file whose start stops the transaction ("": none)
        bool aborted;       // the server aborts every transaction
        int grouped;        // HSMGROUPEDMIGRATE
    } cases[] = {{"sent whole", "", false, 1},
                 {"stopped at the second file", "/t1", false, 1},
                 {"aborted by the server", "", true, 1},
                 {"one transaction a file, sent whole", "", false, 0},
                 {"one transaction a file, stopped at the second file", "/T1", false, 0},
                 {"one transaction a file, aborted by the server", "", true, 0}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int kFiles = 4;
        Attrib attrs[kFiles];
        fileSpec_t *sp[kFiles];
        std::vector<Bytes> data;
        std::vector<std::string> names;
        for (int i = 0; i < kFiles; i++) {
            names.push_back(std::string(1, "gtaGTA"[round]) + std::to_string(i));
            data.push_back(sendtest::randomBytes(6000 + 1000 * i, 20 + 10 * round + i));
            sp[i] = file(names[i], data[i], &attrs[i]);
        }
        stopAtStart = c.stopAt;
        round++;
        opts->hsmgroupedmigrate = c.grouped;
        if (c.aborted)
            txn->setVerdict([](const vudpeer::PeerTxnRecord &) { return vudpeer::TxnVote{2, 11}; });
        const uint64_t invis = vudtest::brokerRequestsOf(dmemu::OP_INVIS_FD);
        const uint64_t takes = vudtest::brokerRequestsOf(dmemu::OP_USEREVENT_RIGHT_MANY);
        const auto open0 = openDescriptorsList();
        const size_t txnsBefore = txn->transactions().size();
        hsmTxnObject *q = hsmTlNewTransaction(session, stoppingProgress, 0, nullptr);
        ASSERT_NE(q, nullptr);
        ASSERT_EQ(hsmTlInitialzeEx(q, 64 << 20, 8, 4), 0);
        hsmTlSetTxnType(q, TL_TYPE_SPACE_MGMT);
        ASSERT_EQ(hsmTlInit(q), 0);
        ASSERT_EQ(hsmTlRegMigrCB(q, MigrCallBack), 0);
        hsmTlRegPrepareMany(q);
        for (int i = 0; i < kFiles; i++) {
            int preset = -1;
            ASSERT_EQ(hsmTlMigrObj(q, TL_KIND_MIGRATE, sp[i], &attrs[i], TL_MIG_MIGRATE, &preset),
                      0);
        }
        if (!c.grouped) {
            EXPECT_EQ(txn->transactions().size(), txnsBefore) << "held until the end";
        }
        const int rc = hsmTlEnd(q);
        hsmTlDeleteTransaction(q);
        EXPECT_EQ(vudtest::brokerRequestsOf(dmemu::OP_USEREVENT_RIGHT_MANY) - takes, 1u) << "prepared together";
        if (!c.grouped) {
            const auto all = txn->transactions();
            for (size_t t = txnsBefore; t < all.size(); t++)
                EXPECT_LE(vudpeer::migrInsIds(all[t]).size(), 1u) << "one file a transaction";
            if (!c.aborted && *c.stopAt == 0) {
                EXPECT_EQ(all.size() - txnsBefore, size_t(kFiles));
            }
        }
        if (c.aborted) {
            txn->setVerdict(nullptr);
            for (int i = 0; i < kFiles; i++) {
                SCOPED_TRACE(names[i]);
                EXPECT_EQ(state(pathOf(names[i])), DMI_MIG_RESIDENT) << "given up";
                std::ifstream in(pathOf(names[i]), std::ios::binary);
                Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_TRUE(got == data[i]) << "its bytes";
            }
        } else if (*c.stopAt == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(vudtest::brokerRequestsOf(dmemu::OP_INVIS_FD) - invis, 0u)
                << "no send asked for its own check";
            for (int i = 0; i < kFiles; i++) {
                SCOPED_TRACE(names[i]);
                EXPECT_EQ(state(pathOf(names[i])), DMI_MIG_MIGRATED);
                // The bytes the send read through the take's descriptor.
                const Bytes id = idFor(static_cast<int>(specs.size()) - kFiles + 1 + i);
                ASSERT_TRUE(store->find(id).has_value());
                EXPECT_TRUE(sendtest::fileDataOf(store->data(id), 11) == data[i]);
            }
        } else {
            EXPECT_EQ(rc, TL_RC_STOP);
            for (int i = 1; i < kFiles; i++) {
                SCOPED_TRACE(names[i]);
                EXPECT_EQ(state(pathOf(names[i])), DMI_MIG_RESIDENT) << "given up";
                std::ifstream in(pathOf(names[i]), std::ios::binary);
                Bytes got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_TRUE(got == data[i]) << "its bytes";
            }
        }
        const auto open1 = openDescriptorsList();
        EXPECT_EQ(newDescriptors(open0, open1), "") << "no descriptor left open";
    }
    stopAtStart.clear();
    opts->hsmgroupedmigrate = 1;
}

// The scan took the file for one with a server copy (premigrated, or a
// stub migrated again for partial recall), and such a file's data is not
// sent again; written since, it is resident when the prepare takes its
// right, and made a stub it would keep the old copy's bytes.  The prepare
// gives it back as changed and leaves it whole; the next run sees it
// resident and migrates it with its data.
TEST_F(MigrateOut, AFileWrittenSinceTheScanSawItsServerCopyIsGivenBackAsChanged) {
    if (runOuter("AFileWrittenSinceTheScanSawItsServerCopyIsGivenBackAsChanged"))
        return;
    for (uint8_t seen : {1, 2}) {
        SCOPED_TRACE(seen == 1 ? "seen premigrated" : "seen migrated");
        const std::string name = "written" + std::to_string(seen);
        const Bytes data = sendtest::randomBytes(100000, 20 + seen);
        Attrib a;
        fileSpec_t *spec = file(name, data, &a);
        const long long blocks = blocksOf(pathOf(name));
        a.flagsA = static_cast<uint8_t>((a.flagsA & ~ATTRIB_A_MIGSTATE_MASK) |
                                        (seen << ATTRIB_A_MIGSTATE_SHIFT));
        MoHandle_t *h = nullptr;
        EXPECT_EQ(moPrepareFile(&h, spec, &a, session), MO_RC_FILE_CHANGED);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(state(pathOf(name)), DMI_MIG_RESIDENT);
        EXPECT_FALSE(hasRecord(pathOf(name)));
        EXPECT_EQ(blocksOf(pathOf(name)), blocks);
        EXPECT_EQ(sendtest::readFile(pathOf(name)), data);

        a.flagsA = static_cast<uint8_t>(a.flagsA & ~ATTRIB_A_MIGSTATE_MASK);
        ASSERT_EQ(migrate(spec, &a, TL_MIG_MIGRATE), 0);
        EXPECT_EQ(state(pathOf(name)), DMI_MIG_MIGRATED);
        const Bytes id(spec->extObjId.bytes, spec->extObjId.bytes + idFor(1).size());
        ASSERT_TRUE(store->find(id).has_value());
        EXPECT_EQ(sendtest::fileDataOf(store->data(id), 11), data);
    }
}

TEST_F(MigrateOut, PreparationResults) {
    if (runOuter("PreparationResults"))
        return;
    // Partial recall from 1 MB on, streaming recall from 1 MB on.
    HsmFsEntry config(mnt);
    config.m_spOwnerNode = 1;
    config.m_spPreferredNode = 1;
    config.m_minPartial = 1;
    config.m_minStream = 1;
    config.writeConfig();
    // Written in the second the table may have read the file before: a
    // later modification time makes it read again.
    {
        const std::string cfg = HsmFsEntry::getConfigFilepath(mnt);
        struct stat st;
        ASSERT_EQ(0, stat(cfg.c_str(), &st));
        struct timespec t[2] = {{st.st_mtime + 5, 0}, {st.st_mtime + 5, 0}};
        ASSERT_EQ(0, utimensat(AT_FDCWD, cfg.c_str(), t, 0));
    }

    Attrib a;
    MoHandle_t *h = nullptr;
    fileSpec_t *young = file("young", Bytes(5000, 1), &a, kNow - 10);
    EXPECT_EQ(moPrepareFile(&h, young, &a, session), MO_RC_NOT_ALLOWED);
    EXPECT_EQ(h, nullptr);

    // A server with partial retrieval: a file of the minimum size is sent
    // uncompressed for partial recall.
    uint8_t map[16] = {};
    map[30 / 8] = static_cast<uint8_t>(0x80 >> (30 % 8));
    session->sessCopyFuncMap(map);
    fileSpec_t *big = file("big", Bytes(1 << 20, 3), &a);
    ASSERT_EQ(moPrepareFile(&h, big, &a, session), MO_RC_PARTIAL_RECALL);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->workRecord.flag1 & (MO_FLAG_PARTIAL | MO_FLAG_STREAMING), MO_FLAG_PARTIAL);
    EXPECT_EQ(h->workRecord.flag1 & (MO_FLAG_COMPRESSED | MO_FLAG_UNCOMPRESSED),
              MO_FLAG_UNCOMPRESSED);
    EXPECT_EQ(a.objSize, uint64_t(1) << 20);
    EXPECT_EQ(moAbort(h), 0);
    // Stored compressed: no partial recall, but streaming.
    a.flagsA |= ATTRIB_A_COMPRESSED;
    ASSERT_EQ(moPrepareFile(&h, big, &a, session), 0);
    EXPECT_EQ(h->workRecord.flag1 & (MO_FLAG_PARTIAL | MO_FLAG_STREAMING), MO_FLAG_STREAMING);
    EXPECT_EQ(h->workRecord.flag1 & (MO_FLAG_COMPRESSED | MO_FLAG_UNCOMPRESSED),
              MO_FLAG_COMPRESSED);
    EXPECT_EQ(moAbort(h), 0);

    // Below both minimums; prepared twice it is busy.
    fileSpec_t *old = file("old", Bytes(5000, 2), &a);
    ASSERT_EQ(moPrepareFile(&h, old, &a, session), 0);
    EXPECT_EQ(h->workRecord.flag1 & (MO_FLAG_PARTIAL | MO_FLAG_STREAMING), 0u);
    MoHandle_t *again = nullptr;
    EXPECT_EQ(moPrepareFile(&again, old, &a, session), MO_RC_BUSY);
    EXPECT_EQ(again, nullptr);
    // The start callback of an item that still holds the handle of an
    // earlier start (a queue sent again after a lost session) gives that
    // one up first.
    TxnBlock block;
    memset(&block, 0, sizeof block);
    block.fileSpec = old;
    block.attrib = a;
    block.session = session;
    block.migcbData = h;
    EXPECT_EQ(MigrCallBack(TL_START, &block, nullptr), 140);
    ASSERT_NE(block.migcbData, nullptr);
    EXPECT_EQ(list->getActiveMigCount(), 1);
    EXPECT_EQ(state(pathOf("old")), DMI_MIG_IN_PROGRESS);
    EXPECT_EQ(MigrCallBack(TL_FAILED, &block, nullptr), 140);
    EXPECT_EQ(block.migcbData, nullptr);
    EXPECT_EQ(state(pathOf("old")), DMI_MIG_RESIDENT);

    fileSpec_t *elsewhere = fmNewFileSpec("/tmp", "", "/x");
    specs.push_back(elsewhere);
    EXPECT_EQ(moPrepareFile(&h, elsewhere, &a, session), MO_RC_NO_FS_ENTRY);
    EXPECT_EQ(moPrepareFile(nullptr, old, &a, session), MO_RC_INVALID);

    // A stub whose file-system entry cannot be had: the file is not left
    // in migration.
    const Bytes data = sendtest::randomBytes(70000, 8);
    fileSpec_t *lost = file("lost", data, &a);
    ASSERT_EQ(moPrepareFile(&h, lost, &a, session), 0);
    EXPECT_EQ(moMakeStubFile(h, "/tmp/not-managed", false), MO_RC_NO_FS_ENTRY);
    EXPECT_EQ(state(pathOf("lost")), DMI_MIG_RESIDENT);
    EXPECT_EQ(sendtest::readFile(pathOf("lost")), data);
    EXPECT_EQ(list->getActiveMigCount(), 0);
}

TEST_F(MigrateOut, TheUpdateOfAMigratedObjectReportsTheServersAnswer) {
    if (runOuter("TheUpdateOfAMigratedObjectReportsTheServersAnswer"))
        return;
    Attrib a;
    fileSpec_t *spec = file("upd", sendtest::randomBytes(40000, 9), &a);
    ASSERT_EQ(migrate(spec, &a, TL_MIG_MIGRATE), 0);
    ASSERT_EQ(state(pathOf("upd")), DMI_MIG_MIGRATED);
    const size_t before = txn->transactions().size();
    const Bytes id(spec->extObjId.bytes, spec->extObjId.bytes + sizeof spec->extObjId.bytes);
    auto old = store->find(id);
    ASSERT_TRUE(old.has_value());

    // The file's mode changed since its migration: the update carries the
    // new attributes and the server keeps them.
    ASSERT_EQ(chmod(pathOf("upd").c_str(), 0604), 0);
    Attrib u = a;
    EXPECT_EQ(moUpdateServer(session, &u, &spec->extObjId, 3, mnt.c_str(), "/upd"), 0);
    auto all = txn->transactions();
    ASSERT_EQ(all.size(), before + 1);
    bool sawUpdate = false;
    for (const auto &v : all.back().verbs)
        sawUpdate |= v.code == 0x31;
    EXPECT_TRUE(sawUpdate);
    auto now = store->find(id);
    ASSERT_TRUE(now.has_value());
    EXPECT_FALSE(now->objInfo.empty());
    EXPECT_NE(now->objInfo, old->objInfo) << "the server's record is unchanged";

    // A server that stops the run: the update's result says so.
    txn->setVote(2, 5);
    u = a;
    EXPECT_EQ(moUpdateServer(session, &u, &spec->extObjId, 3, mnt.c_str(), "/upd"), 5);
}

TEST(MigrateOutStub, TheStubSizeNeverExceedsTheFile) {
    struct Case {
        int64_t configured, defaultSize;
        uint64_t fileSize;
        int64_t expected;
    } cases[] = {
        {-1, 0, 1 << 20, 0},       // the default marker: the file system's default
        {4096, 0, 1 << 20, 4096},  // a stub smaller than the file
        {8192, 0, 5000, 5000},     // larger than the file: limited to it
        {8192, 0, 0, 0},           // an empty file
        {-1, 65536, 100, 100},     // a default larger than the file
    };
    for (const Case &c : cases)
        EXPECT_EQ(moStubSizeFor(c.configured, c.defaultSize, c.fileSize), c.expected)
            << c.configured << " " << c.fileSize;
}

TEST(MigrateOutCallback, CodesWithoutAHandle) {
    TxnBlock block;
    memset(&block, 0, sizeof block);
    // A commit for an update (kind 3) finishes nothing.
    block.migKind = TL_MIG_UPDATE;
    EXPECT_EQ(MigrCallBack(TL_COMMITTED, &block, nullptr), 140);
    EXPECT_EQ(MigrCallBack(TL_FAILED, &block, nullptr), 140);
    EXPECT_EQ(MigrCallBack(99, &block, nullptr), 131);
    EXPECT_EQ(moAbort(nullptr), MO_RC_INVALID);
    EXPECT_EQ(moPremigrateFile(nullptr), MO_RC_INVALID);
    EXPECT_EQ(moMakeStubFile(nullptr, "/x", false), MO_RC_INVALID);
    EXPECT_EQ(FinishMigout(nullptr, nullptr), MO_RC_INVALID);
}

} // namespace
