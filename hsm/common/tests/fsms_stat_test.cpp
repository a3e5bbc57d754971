// The status file on real files: the older 32-byte form, the counters'
// arithmetic, pool records appended, corrupt and short files, the file cut
// after a rewrite, operations that stop when their lock fails (a waiting
// lock interrupted by a signal while another process holds the file), and a
// read error among the pool records (a kernel that denies the read through
// a pre-content fanotify mark on a loop-mounted ext4) that is never taken
// for the end of the file.  What is written is checked with Python's struct.
#include "hsm/common/fsms_stat.h"
#include "hsm/common/program_identity.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <fstream>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/environment.h"
#include "testing/child_run.h"
#include "testing/forked_child.h"
#include "testing/kernel_rerun.h"
#include "testing/loop_mounts.h"

namespace {

namespace fs = std::filesystem;

struct TempFs {
    std::string path;
    TempFs() {
        char tmpl[] = "/tmp/vudstatXXXXXX";
        path = mkdtemp(tmpl);
        fs::create_directories(path + "/.Tarnwell");
    }
    ~TempFs() { fs::remove_all(path); }
    std::string status() const { return path + "/.Tarnwell/status"; }
};

// Python writes the file from a struct expression, e.g. "pack('<8i',7,-1,0,0,0,0,0,0)".
void pyWrite(const std::string &path, const std::string &expr) {
    std::string script =
        "import sys\nfrom struct import pack\nopen(sys.argv[1],'wb').write(" + expr + ")\n";
    ASSERT_EQ(0, vudtest::runCaptured({"python3", "-c", script, path}));
}

// Python's reading of the file: the size, the summary's eight numbers and
// each pool record as "id:a,b,c,d", one item a line.
std::string pyRead(const std::string &path) {
    std::string script =
        "import sys\nfrom struct import unpack_from\nb=open(sys.argv[1],'rb').read()\n"
        "print(len(b))\nprint(','.join(str(v) for v in unpack_from('<8Q',b,0)))\n"
        "o=64\nwhile o+36<=len(b):\n"
        " r=unpack_from('<I4Q',b,o)\n print('%d:%d,%d,%d,%d'%r)\n o+=36\n";
    std::string out;
    EXPECT_EQ(0, vudtest::runCaptured({"python3", "-c", script, path}, &out)) << out;
    return out;
}

std::string fileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<FsmsStatStoragePool> openStat(const TempFs &t, AccessMode mode) {
    auto stat = std::make_unique<FsmsStatStoragePool>(t.path.c_str());
    EXPECT_EQ(0, stat->Open(t.path.c_str(), mode));
    return stat;
}

TEST(FsmsStat, OldFormReadsWidenedAndTheFirstUpdateWritesTheWideForm) {
    TempFs t;
    pyWrite(t.status(), "pack('<8i',7,-1,-2,3,0,0,0,0)");
    auto stat = openStat(t, AccessReadWrite);
    status s = {};
    ASSERT_EQ(0, stat->Get(t.path.c_str(), &s));
    EXPECT_EQ(7u, s.migratedBlocks);
    EXPECT_EQ(18446744073709551615ull, s.migratedFiles);
    EXPECT_EQ(18446744073709551614ull, s.shadowedBlocks);
    EXPECT_EQ(3u, s.shadowedFiles);

    status add = {1, 0, 0, 1, 0, 0, 0, 0};
    ASSERT_EQ(0, stat->Update(t.path.c_str(), &add, StatusAddMigAddShadow));
    EXPECT_EQ("64\n8,18446744073709551615,18446744073709551614,4,0,0,0,0\n", pyRead(t.status()));

    // An older file yields no pool records; a pool update writes the summary
    // and one record.
    pyWrite(t.status(), "pack('<8i',7,1,0,0,0,0,0,0)");
    std::vector<StoragePoolMigStatus> records;
    ASSERT_EQ(0, stat->GetPools(t.path.c_str(), records, s));
    EXPECT_TRUE(records.empty());
    StoragePoolMigStatus amounts = {0, 2, 1, 0, 0};
    ASSERT_EQ(0, stat->UpdatePool(t.path.c_str(), amounts, StatusAddMigAddShadow, 5));
    EXPECT_EQ("100\n9,2,0,0,0,0,0,0\n5:2,1,0,0\n", pyRead(t.status()));
}

TEST(FsmsStat, UpdateArithmeticByMode) {
    struct Case {
        StatusUpdMode mode;
        uint64_t stored[4], amounts[4];
        const char *summary; // the first four fields after the update
    } cases[] = {
        // Blocks stop at 0; files that the amount exceeds stay as they are.
        {StatusSubMigAddShadow, {3, 3, 0, 0}, {5, 5, 0, 0}, "0,3,0,0"},
        {StatusSubMigAddShadow, {3, 3, 0, 0}, {3, 3, 0, 0}, "0,0,0,0"},
        {StatusAddMigSubShadow, {1, 1, 10, 4}, {2, 2, 3, 5}, "3,3,7,4"},
        {StatusSubMigSubShadow, {10, 10, 10, 10}, {4, 11, 11, 4}, "6,10,0,6"},
        // An addition wraps like unsigned arithmetic.
        {StatusAddMigAddShadow, {18446744073709551615ull, 0, 0, 0}, {2, 0, 0, 0}, "1,0,0,0"},
    };
    for (const Case &c : cases) {
        TempFs t;
        pyWrite(t.status(), "pack('<8Q'," + std::to_string(c.stored[0]) + "," +
                                std::to_string(c.stored[1]) + "," + std::to_string(c.stored[2]) +
                                "," + std::to_string(c.stored[3]) + ",41,42,43,44)");
        auto stat = openStat(t, AccessReadWrite);
        status amounts = {c.amounts[0], c.amounts[1], c.amounts[2], c.amounts[3], 0, 0, 0, 0};
        ASSERT_EQ(0, stat->Update(t.path.c_str(), &amounts, c.mode));
        // The last four fields are written back as they were read.
        EXPECT_EQ("64\n" + std::string(c.summary) + ",41,42,43,44\n", pyRead(t.status()))
            << "mode " << c.mode;
    }
    EXPECT_EQ(5, statusUpdFlags(StatusAddMigAddShadow));
    EXPECT_EQ(9, statusUpdFlags(StatusAddMigSubShadow));
    EXPECT_EQ(6, statusUpdFlags(StatusSubMigAddShadow));
    EXPECT_EQ(10, statusUpdFlags(StatusSubMigSubShadow));
}

TEST(FsmsStat, UpdatePoolAppendsAMissingPoolAndAdjustsTheSummary) {
    TempFs t;
    pyWrite(t.status(), "pack('<8Q',10,10,0,0,0,0,0,0)+pack('<I4Q',0,4,8,0,0)"
                        "+pack('<I4Q',1,6,2,0,0)");
    ASSERT_EQ(136u, fs::file_size(t.status()));
    auto stat = openStat(t, AccessReadWrite);
    StoragePoolMigStatus amounts = {99, 5, 1, 7, 2};
    ASSERT_EQ(0, stat->UpdatePool(t.path.c_str(), amounts, StatusAddMigAddShadow, 3));
    EXPECT_EQ("172\n15,11,7,2,0,0,0,0\n0:4,8,0,0\n1:6,2,0,0\n3:5,1,7,2\n", pyRead(t.status()));

    // Pool 1 holds 2 files, the summary 10 + 1: subtracting 3 leaves the
    // record and takes 3 from the summary; the summary is adjusted, not
    // summed from the records.
    StoragePoolMigStatus sub = {0, 0, 3, 0, 0};
    ASSERT_EQ(0, stat->UpdatePool(t.path.c_str(), sub, StatusSubMigAddShadow, 1));
    EXPECT_EQ("172\n15,8,7,2,0,0,0,0\n0:4,8,0,0\n1:6,2,0,0\n3:5,1,7,2\n", pyRead(t.status()));

    // The summary-only update leaves every record alone.
    status add = {1, 1, 1, 1, 0, 0, 0, 0};
    ASSERT_EQ(0, stat->Update(t.path.c_str(), &add, StatusAddMigAddShadow));
    EXPECT_EQ("172\n16,9,8,3,0,0,0,0\n0:4,8,0,0\n1:6,2,0,0\n3:5,1,7,2\n", pyRead(t.status()));

    std::vector<StoragePoolMigStatus> records;
    status summary = {};
    ASSERT_EQ(0, stat->GetPools(t.path.c_str(), records, summary));
    ASSERT_EQ(3u, records.size());
    EXPECT_EQ(3u, records[2].poolId);
    EXPECT_EQ(7u, records[2].shadowedBlocks);
    EXPECT_EQ(16u, summary.migratedBlocks);
}

TEST(FsmsStat, ShortAndCorruptFilesAreRefusedWithoutAWrite) {
    struct Case {
        const char *content;
        int getPools;       // result of GetPools
        size_t recordsRead; // complete records it keeps
    } cases[] = {
        {"b''", -1, 0},
        {"pack('<5Q',1,2,3,4,5)", -1, 0}, // 40 bytes
        {"pack('<8Q',1,2,3,4,0,0,0,0)+pack('<I4Q',0,1,1,1,1)+pack('<I4Q',1,2,2,2,2)+b'0123456789'",
         -1, 2},
    };
    for (const Case &c : cases) {
        TempFs t;
        pyWrite(t.status(), c.content);
        std::string before = fileBytes(t.status());
        auto stat = openStat(t, AccessReadWrite);
        std::vector<StoragePoolMigStatus> records;
        EXPECT_EQ(c.getPools, stat->GetPools(t.path.c_str(), records)) << c.content;
        EXPECT_EQ(c.recordsRead, records.size()) << c.content;
        StoragePoolMigStatus amounts = {0, 1, 1, 1, 1};
        EXPECT_EQ(-1, stat->UpdatePool(t.path.c_str(), amounts, StatusAddMigAddShadow, 7));
        if (before.size() < 64) {
            status s;
            EXPECT_EQ(-1, stat->Get(t.path.c_str(), &s)) << c.content;
            status add = {1, 1, 1, 1, 0, 0, 0, 0};
            EXPECT_EQ(-1, stat->Update(t.path.c_str(), &add, StatusAddMigAddShadow));
        }
        EXPECT_EQ(before, fileBytes(t.status())) << c.content;
    }
}

TEST(FsmsStat, OverWriteSumsTheRecordsAndCutsTheFileAfterThem) {
    TempFs t;
    // Three pools recorded before; the rewrite names two.
    pyWrite(t.status(), "pack('<8Q',1,1,1,1,5,6,7,8)+pack('<I4Q',0,1,1,1,1)"
                        "+pack('<I4Q',1,2,2,2,2)+pack('<I4Q',2,9,9,9,9)");
    auto stat = openStat(t, AccessWrite);
    std::vector<StoragePoolMigStatus> records = {{0, 10, 1, 2, 3}, {1, 32, 4, 5, 6}};
    ASSERT_EQ(0, stat->OverWrite(t.path.c_str(), records));
    EXPECT_EQ("136\n42,5,7,9,0,0,0,0\n0:10,1,2,3\n1:32,4,5,6\n", pyRead(t.status()));
    stat.reset();

    // Pool 2's old record is not read back.
    auto reader = openStat(t, AccessReadWrite);
    std::vector<StoragePoolMigStatus> back;
    ASSERT_EQ(0, reader->GetPools(t.path.c_str(), back));
    EXPECT_EQ(2u, back.size());

    // The summary-only rewrite writes the caller's record as it is and
    // keeps the pool records.
    status record = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(0, reader->OverWrite(t.path.c_str(), &record));
    EXPECT_EQ("136\n1,2,3,4,5,6,7,8\n0:10,1,2,3\n1:32,4,5,6\n", pyRead(t.status()));
}

TEST(FsmsStat, OpenCreatesOnlyForWritingWithMode0644) {
    TempFs t;
    FsmsStat *stat = createFsmsStat(t.path.c_str());
    vudDisableExtPerms();
    EXPECT_EQ(FSMS_RC_OPEN, stat->Open(t.path.c_str(), AccessReadWrite));
    EXPECT_FALSE(fs::exists(t.status()));
    // Callers do not Close after a failed Open: the extended permissions
    // it enabled are disabled again.
    EXPECT_EQ(1, vudDisableExtPerms());
    mode_t old = umask(0);
    int rc = stat->Open(t.path.c_str(), AccessWrite);
    umask(old);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(t.status(), stat->statusPath());
    struct stat st;
    ASSERT_EQ(0, ::stat(t.status().c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    status zero = {};
    EXPECT_EQ(0, stat->OverWrite(t.path.c_str(), &zero));
    EXPECT_EQ(64u, fs::file_size(t.status()));
    stat->Close();
    delete stat;
}

TEST(FsmsStat, RemoteUpdateReportsTheDaemonsAbsence) {
    // One connection attempt instead of ten six seconds apart.
    const char *was = hsmWhoAmI(nullptr);
    std::string wasName = was != nullptr ? was : "";
    hsmSetWhoAmI("vudc");
    TempFs t;
    FsmsStatStoragePool stat(t.path.c_str());
    StoragePoolMigStatus amounts = {0, 1, 1, 0, 0};
    errno = 0;
    EXPECT_EQ(-1, stat.remoteUpdate(t.path.c_str(), amounts, StatusSubMigSubShadow, 65536));
    EXPECT_EQ(ECONNABORTED, errno);
    status add = {1, 1, 0, 0, 0, 0, 0, 0};
    errno = 0;
    EXPECT_EQ(-1, stat.remoteUpdate(t.path.c_str(), &add, StatusAddMigAddShadow));
    EXPECT_EQ(ECONNABORTED, errno);
    hsmSetWhoAmI(wasName.c_str());
}

// ---------------------------------------------------------------------------
// Locks

void onSignal(int) {}

// A child process holding an exclusive lock on the whole file until told.
void holdExclusive(vudtest::Child &child, const std::string &path) {
    child.start([path](int in, int out) {
        int fd = open(path.c_str(), O_RDWR);
        struct flock fl = {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || fcntl(fd, F_SETLK, &fl) != 0)
            return 1;
        vudtest::tell(out, 'L');
        char c;
        if (read(in, &c, 1) != 1)
            return 2;
        // 'w': a writer's change while it holds the lock, then release.
        if (c == 'w' && pwrite(fd, "\x01", 1, 0) != 1)
            return 3;
        close(fd);
        vudtest::tell(out, 'R');
        return 0;
    });
}

// Runs op on a thread that is interrupted by a signal once while it waits
// for the lock; op's result.  An op still waiting a second after the signal
// is a failure: release ends the holder so that the thread can finish.
template <typename Op> int interrupted(Op op, const std::function<void()> &release) {
    struct sigaction sa = {}, old = {};
    sa.sa_handler = onSignal; // no SA_RESTART: the waiting lock call fails with EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    std::atomic<int> result{1000};
    std::atomic<bool> done{false};
    std::thread worker([&] {
        result = op();
        done = true;
    });
    usleep(200 * 1000);
    pthread_kill(worker.native_handle(), SIGUSR1);
    for (int i = 0; i < 100 && !done; ++i)
        usleep(10 * 1000);
    if (!done) {
        ADD_FAILURE() << "the operation still waits for the lock after the signal";
        release();
    }
    worker.join();
    sigaction(SIGUSR1, &old, nullptr);
    return result.load();
}

TEST(FsmsStat, ReadsAndRewritesStopWhenTheirLockFails) {
    TempFs t;
    pyWrite(t.status(), "pack('<8Q',2,2,2,2,0,0,0,0)+pack('<I4Q',4,1,1,1,1)");
    std::string before = fileBytes(t.status());
    vudtest::Child holder;
    holdExclusive(holder, t.status());
    ASSERT_EQ('L', holder.receive());

    auto release = [&] { kill(holder.pid, SIGKILL); };

    auto stat = openStat(t, AccessReadWrite);
    status s = {};
    std::vector<StoragePoolMigStatus> records;
    EXPECT_EQ(-1, interrupted([&] { return stat->Get(t.path.c_str(), &s); }, release));
    EXPECT_EQ(0u, s.migratedBlocks) << "read while another process held the file";
    EXPECT_EQ(-1, interrupted([&] { return stat->GetPools(t.path.c_str(), records, s); }, release));
    EXPECT_TRUE(records.empty());
    status record = {9, 9, 9, 9, 0, 0, 0, 0};
    EXPECT_EQ(-1, interrupted([&] { return stat->OverWrite(t.path.c_str(), &record); }, release));
    std::vector<StoragePoolMigStatus> rewrite = {{1, 1, 1, 1, 1}};
    EXPECT_EQ(-1, interrupted([&] { return stat->OverWrite(t.path.c_str(), rewrite); }, release));
    EXPECT_EQ(before, fileBytes(t.status()));

    holder.send('x');
    holder.receive();
    holder.finish();
}

TEST(FsmsStat, UpdateTriesTheLockAgainAfterAnInterruption) {
    TempFs t;
    pyWrite(t.status(), "pack('<8Q',2,2,2,2,0,0,0,0)");
    vudtest::Child holder;
    holdExclusive(holder, t.status());
    ASSERT_EQ('L', holder.receive());
    auto stat = openStat(t, AccessReadWrite);
    status add = {1, 1, 1, 1, 0, 0, 0, 0};
    std::atomic<int> rc{1000};
    std::thread releaser([&] {
        // Released after the interrupted attempt, within the retries.
        usleep(300 * 1000);
        holder.send('w');
    });
    rc = interrupted([&] { return stat->Update(t.path.c_str(), &add, StatusAddMigAddShadow); },
                     [&] { kill(holder.pid, SIGKILL); });
    releaser.join();
    EXPECT_EQ(0, rc.load());
    ASSERT_EQ('R', holder.receive());
    EXPECT_EQ(0, holder.finish());
    // The holder's change counts: the update read after it.
    EXPECT_EQ("64\n2,3,3,3,0,0,0,0\n", pyRead(t.status()));
}

// ---------------------------------------------------------------------------
// A read error among the pool records

#ifndef FAN_PRE_ACCESS
#define FAN_PRE_ACCESS 0x00100000
#endif
#ifndef FAN_EVENT_INFO_TYPE_RANGE
#define FAN_EVENT_INFO_TYPE_RANGE 6
#endif
#ifndef FAN_DENY_ERRNO
#define FAN_DENY_ERRNO(err) (FAN_DENY | ((((__u32)(err)) & 0xff) << 24))
#endif

struct RangeInfo {
    struct fanotify_event_info_header hdr;
    uint32_t pad;
    uint64_t offset;
    uint64_t count;
};

const char *kInnerVar = "VUD_FSMS_STAT_INNER";

// In the inner run: reads of the file that reach beyond denyFrom fail with
// EIO, the others pass.
class ReadDenier {
public:
    bool start(const std::string &path, uint64_t denyFrom) {
        denyFrom_ = denyFrom;
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            return false;
        ino_ = st.st_ino;
        fd_ = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
        if (fd_ < 0)
            return false;
        // The whole file system is marked; only the file's reads are judged.
        if (fanotify_mark(fd_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_PRE_ACCESS, AT_FDCWD,
                          path.c_str()) != 0)
            return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }
    ~ReadDenier() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    int denied() const { return denied_; }

private:
    void loop() {
        alignas(8) char buf[4096];
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            ssize_t len = read(fd_, buf, sizeof buf);
            for (auto *m = reinterpret_cast<struct fanotify_event_metadata *>(buf);
                 len > 0 && FAN_EVENT_OK(m, len); m = FAN_EVENT_NEXT(m, len)) {
                uint64_t off = 0, count = 0;
                for (size_t at = m->metadata_len;
                     at + sizeof(fanotify_event_info_header) <= m->event_len;) {
                    auto *h = reinterpret_cast<fanotify_event_info_header *>(
                        reinterpret_cast<char *>(m) + at);
                    if (h->len == 0)
                        break;
                    if (h->info_type == FAN_EVENT_INFO_TYPE_RANGE) {
                        off = reinterpret_cast<RangeInfo *>(h)->offset;
                        count = reinterpret_cast<RangeInfo *>(h)->count;
                    }
                    at += h->len;
                }
                struct fanotify_response r = {m->fd, FAN_ALLOW};
                struct stat st;
                if (off + count > denyFrom_ && fstat(m->fd, &st) == 0 && st.st_ino == ino_) {
                    r.response = FAN_DENY_ERRNO(EIO);
                    ++denied_;
                }
                if (write(fd_, &r, sizeof r) != (ssize_t)sizeof r)
                    r.response = FAN_ALLOW;
                close(m->fd);
            }
        }
    }
    int fd_ = -1;
    ino_t ino_ = 0;
    uint64_t denyFrom_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> denied_{0};
};

TEST(FsmsStatKernel, AReadErrorAmongThePoolRecordsIsNoEndOfFile) {
    const char *inner = getenv(kInnerVar);
    if (inner == nullptr) {
        char tmpl[] = "/tmp/vudstatkXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        vudtest::runKernelInner(kInnerVar, tmpl,
                                "FsmsStatKernel.AReadErrorAmongThePoolRecordsIsNoEndOfFile");
        return;
    }
    vudtest::LoopMounts mounts(inner);
    if (!mounts.mount("fs")) {
        printf("SKIP: no loop-mounted ext4\n");
        fflush(stdout);
        _exit(125);
    }
    std::string fsPath = std::string(inner) + "/fs";
    fs::create_directories(fsPath + "/.Tarnwell");
    std::string path = fsPath + "/.Tarnwell/status";
    // 113 pool records: the last one begins at byte 4096, the first byte of
    // the file's second page (the kernel reports reads by whole pages).
    pyWrite(path, "pack('<8Q',3,3,0,0,0,0,0,0)+b''.join(pack('<I4Q',i,1,1,0,0) for i in "
                  "range(113))");
    ASSERT_EQ(4132u, fs::file_size(path));
    std::string before = fileBytes(path);
    {
        ReadDenier denier;
        if (!denier.start(path, 4096)) {
            printf("SKIP: the kernel gives no pre-content events: %s\n", strerror(errno));
            fflush(stdout);
            _exit(125);
        }
        FsmsStatStoragePool stat(fsPath.c_str());
        ASSERT_EQ(0, stat.Open(fsPath.c_str(), AccessReadWrite));
        std::vector<StoragePoolMigStatus> records;
        status summary;
        // The read of the records fails.
        EXPECT_EQ(-1, stat.GetPools(fsPath.c_str(), records, summary));
        EXPECT_LT(records.size(), 113u);
        EXPECT_GT(denier.denied(), 0);
        // An update of the last pool must not append a second record for it
        // over the one not read.
        StoragePoolMigStatus amounts = {0, 5, 5, 0, 0};
        EXPECT_EQ(-1, stat.UpdatePool(fsPath.c_str(), amounts, StatusAddMigAddShadow, 112));
        stat.Close();
    }
    EXPECT_EQ(before, fileBytes(path));
}

} // namespace
