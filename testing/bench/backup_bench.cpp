// A selective backup through the backup controller and its threads (the
// request handler, the walk, the transaction producer and consumer, the
// object data sender) to the test peer over loopback, of 10 000 files of
// 4 KiB and of one file of 1 GiB, each against tar writing the same tree to
// a loopback TCP connection to a sink that reads and drops everything, in
// the same run.  Goals: at least 0.5 of tar's speed for the small files and
// 0.8 for the large one.
//
// The rounds run interleaved (ours, tar, the two floors, ours, ...) and
// each figure is their median.  Beside the pair: the process's resident
// memory while the backup runs (the peer runs in the same process; the
// store keeps the objects in files, in memory (/dev/shm) where the machine
// has it, else on disk beside the files), the time at which the peer had
// committed the last object, and floors measured in the same rounds: the
// same bytes read from the files and written to a loopback TCP sink by a
// plain loop (what reading and sending the data costs at the least), the
// same with the sink writing what it receives into one file where the
// store lies (what reading, sending, receiving and writing the bytes once
// more cost, the data path of a backup into the store, without any
// per-object work),
// and the files the peer's store keeps of the same objects (data,
// information and record of each) written by a plain loop (what storing
// them costs at the least).  A goal that lies above what tar's speed allows against a
// floor shows there.  A last run of each backup goes to a peer that drops
// the objects, for the client's share of the time.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/mount_table.h"
#include "testing/backup_run.h"
#include "testing/bench/bench.h"
#include "testing/peer/peer_objquery.h"

namespace {

using namespace vudbench;
using Clock = std::chrono::steady_clock;

constexpr unsigned kDirs = 100;
constexpr unsigned kPerDir = 100;
constexpr size_t kSmall = 4096;
constexpr uint64_t kLarge = 1ull << 30;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A listener on 127.0.0.1 that reads one connection to its end, dropping
// what it reads or, given a file, writing it there.
class Sink {
public:
    ~Sink() {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool start(int keep = -1) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, keep] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::vector<char> buf(1 << 20);
            ssize_t n;
            while ((n = read(c, buf.data(), buf.size())) > 0) {
                for (ssize_t at = 0; keep >= 0 && at < n;) {
                    ssize_t w = write(keep, buf.data() + at, size_t(n - at));
                    if (w <= 0) {
                        failed_ = true;
                        break;
                    }
                    at += w;
                }
                bytes_ += uint64_t(n);
            }
            close(c);
        });
        return true;
    }
    int connectTo() const {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port_);
        if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(s);
            return -1;
        }
        return s;
    }
    // The bytes read; 0 when the file given could not take them.
    uint64_t finish() {
        if (thread_.joinable())
            thread_.join();
        return failed_ ? 0 : bytes_.load();
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> failed_{false};
};

// tar cf - of dir/name into the sink: seconds, negative on failure.
double tarOnce(const std::string &dir, const std::string &name) {
    Sink sink;
    if (!sink.start())
        return -1;
    int s = sink.connectTo();
    if (s < 0)
        return -1;
    auto t0 = Clock::now();
    int rc = runArgv({"tar", "cf", "-", "-C", dir.c_str(), name.c_str(), nullptr}, s);
    close(s);
    uint64_t got = sink.finish();
    double took = since(t0);
    return rc == 0 && got > 0 ? took : -1;
}

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// The files below dir/name (directories first), in the order of a walk.
void listFiles(const std::string &dir, std::vector<std::string> &out) {
    std::vector<std::string> subdirs;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n == "." || n == "..")
                continue;
            struct stat st;
            std::string path = dir + "/" + n;
            if (lstat(path.c_str(), &st) != 0)
                continue;
            if (S_ISDIR(st.st_mode))
                subdirs.push_back(path);
            else
                out.push_back(path);
        }
        closedir(d);
    }
    for (const std::string &s : subdirs)
        listFiles(s, out);
}

// The reading floor: every file opened, read in blocks of 1 MiB and written
// to a loopback TCP sink by a plain loop; with keep, the sink writes all it
// reads into that one file (removed after).  Seconds, negative on failure.
double sendFloorOnce(const std::vector<std::string> &files, const std::string &keep = "") {
    int keepFd = -1;
    if (!keep.empty() && (keepFd = open(keep.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                        0600)) < 0)
        return -1;
    struct KeepFile {
        int fd;
        const std::string &path;
        ~KeepFile() {
            if (fd >= 0) {
                close(fd);
                unlink(path.c_str());
            }
        }
    } kept{keepFd, keep};
    Sink sink;
    if (!sink.start(keepFd))
        return -1;
    int s = sink.connectTo();
    if (s < 0)
        return -1;
    std::vector<char> buf(1 << 20);
    bool ok = true;
    auto t0 = Clock::now();
    for (const std::string &f : files) {
        int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            ok = false;
            break;
        }
        ssize_t n;
        while (ok && (n = read(fd, buf.data(), buf.size())) > 0)
            ok = writeAll(s, buf.data(), size_t(n));
        close(fd);
    }
    close(s);
    uint64_t got = sink.finish();
    double took = since(t0);
    return ok && got > 0 ? took : -1;
}

// The storing floor: for each object the three files the peer's store
// keeps of it (its data, an information of 64 bytes and a record of 96)
// written into one fresh directory by a plain loop, the data in blocks of
// 1 MiB.  Seconds, negative on failure.
double storeFloorOnce(const std::string &work, const std::vector<uint64_t> &sizes) {
    runArgv({"rm", "-rf", work.c_str(), nullptr});
    if (mkdir(work.c_str(), 0700) != 0)
        return -1;
    std::vector<char> block(1 << 20, 'x');
    bool ok = true;
    auto t0 = Clock::now();
    for (size_t i = 0; ok && i < sizes.size(); ++i) {
        const std::string base = work + "/" + std::to_string(i + 1);
        const uint64_t lengths[3] = {sizes[i], 64, 96};
        const char *suffix[3] = {".data", ".info", ".meta"};
        for (int k = 0; ok && k < 3; ++k) {
            int fd = open((base + suffix[k]).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0644);
            ok = fd >= 0;
            for (uint64_t left = lengths[k]; ok && left > 0;) {
                size_t n = size_t(std::min<uint64_t>(left, block.size()));
                ok = writeAll(fd, block.data(), n);
                left -= n;
            }
            if (fd >= 0)
                ok = close(fd) == 0 && ok;
        }
    }
    double took = since(t0);
    runArgv({"rm", "-rf", work.c_str(), nullptr});
    return ok ? took : -1;
}

long residentKiB() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Timed {
    double seconds = -1;
    double lastCommit = 0; // seconds from the start to the peer's last commit
    long baseKiB = 0, peakKiB = 0;
};

// One backup of dir/name into a fresh peer store below work; with drop
// the peer takes the inserts and their data without storing them (what the
// client's side costs alone).
Timed backupOnce(const std::string &work, const std::string &dir, const std::string &name,
                 std::string *why, bool drop = false) {
    Timed t;
    runArgv({"rm", "-rf", work.c_str(), nullptr});
    if (mkdir(work.c_str(), 0700) != 0) {
        *why = "the store directory cannot be made";
        return t;
    }
    vudtest::NqrPeer server;
    if (!server.start(work, 8)) {
        *why = "the test peer cannot be reached over loopback";
        return t;
    }
    // The queries for missing directories are answered from an index of
    // their own (none is held before the first backup), not by a scan of
    // the store's files for every query.
    vudpeer::installObjQueryHandlers(server.peer,
                                     std::make_shared<vudpeer::PeerObjQuery>(server.store));
    if (drop)
        for (uint32_t code : {0x8Du, 0xC6u, 0x07u, 0x100u})
            server.peer.setHandler(code, [](int, const vudpeer::ReceivedVerb &) {
                return std::vector<vudpeer::Bytes>{};
            });
    clientOptions *options = server.newOptions(2);
    Sess_o *main = vudtest::backupMainSession(server, options);
    if (main == nullptr) {
        *why = "sign-on to the test peer failed";
    } else {
        t.baseKiB = residentKiB();
        std::atomic<bool> stop{false};
        std::atomic<long> peak{t.baseKiB};
        std::thread sampler([&] {
            while (!stop) {
                peak = std::max(peak.load(), residentKiB());
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        // The file space as its registration leaves it on the request: its
        // entry of the client file-space table gives the file system's type.
        _CorrCInfo entry{};
        {
            fileSpec_t *fsSpec = fmNewFileSpec(dir.c_str(), "", "");
            fioStatFSInfo info{};
            entry.fsTypeCode = fsSpec != nullptr && fioStatFS(fsSpec, &info) == 0
                                   ? uint16_t(info.fsTypeCode)
                                   : uint16_t(0xFFFF);
            entry.bIsFSCaseSensitive = 1;
            fmDeleteFileSpec(fsSpec);
        }
        auto t0 = Clock::now();
        std::atomic<double> lastCommit{0};
        server.store->setCommitListener([&](int, bool) { lastCommit = since(t0); });
        vudtest::BackupRun b = vudtest::runSelectiveBackup(
            main, vudtest::NqrClientProcess::threadManager(), dir, "/" + name, 2, &entry);
        double took = since(t0);
        server.store->setCommitListener(nullptr);
        t.lastCommit = lastCommit;
        stop = true;
        sampler.join();
        t.peakKiB = peak;
        if (b.initRc != 0 || b.requestRc != 0 || b.rc != 0)
            *why = "the backup failed (init " + std::to_string(b.initRc) + ", rc " +
                   std::to_string(b.rc) + ")";
        else
            t.seconds = took;
        delete_SessionObject(main);
    }
    delete options;
    server.stop();
    runArgv({"rm", "-rf", work.c_str(), nullptr});
    return t;
}

bool makeSmallFiles(const std::string &root) {
    std::string data(kSmall, '\0');
    for (size_t i = 0; i < kSmall; ++i)
        data[i] = char('a' + (i * 13) % 26);
    if (mkdir(root.c_str(), 0755) != 0)
        return false;
    for (unsigned d = 0; d < kDirs; ++d) {
        std::string dir = root + "/d" + std::to_string(d);
        if (mkdir(dir.c_str(), 0755) != 0)
            return false;
        for (unsigned f = 0; f < kPerDir; ++f) {
            data[0] = char('A' + f % 26);
            std::ofstream out(dir + "/f" + std::to_string(f), std::ios::binary);
            out.write(data.data(), std::streamsize(data.size()));
            if (!out)
                return false;
        }
    }
    return true;
}

bool makeLargeFile(const std::string &root) {
    if (mkdir(root.c_str(), 0755) != 0)
        return false;
    std::ofstream out(root + "/big", std::ios::binary);
    std::vector<char> block(1 << 20);
    for (uint64_t done = 0; done < kLarge && out; done += block.size()) {
        for (size_t i = 0; i < block.size(); i += 64)
            block[i] = char(done / block.size() + i);
        out.write(block.data(), std::streamsize(block.size()));
    }
    return bool(out);
}

double median(std::vector<double> v) {
    return timingOf(std::move(v)).median;
}

void floorLine(const char *what, double floor, double tar, double bytes, double goal) {
    char text[64];
    snprintf(text, sizeof text, "%.1f MiB/s", bytes / floor / 1048576.0);
    double most = tar / floor; // the best standard/ours a backup bound by it can reach
    printf("  floor, %s: %s; standard/floor %.2fx: the goal %.2fx %s\n", what, text, most, goal,
           most >= goal ? "lies within it" : "lies ABOVE it");
    fflush(stdout);
}

void compare(const char *name, const std::string &base, const std::string &store,
             const std::string &tree, const std::vector<uint64_t> &sizes, double goal,
             int rounds) {
    double bytes = 0;
    for (uint64_t n : sizes)
        bytes += double(n);
    std::vector<std::string> files;
    listFiles(base + "/" + tree, files);
    std::vector<double> ours, theirs, sendFloor, keepFloor, storeFloor, commits;
    long growthKiB = 0, peakKiB = 0;
    std::string why;
    for (int r = 0; r < rounds && why.empty(); ++r) {
        Timed t = backupOnce(store + "/peer", base, tree, &why);
        if (t.seconds < 0)
            break;
        ours.push_back(t.seconds);
        commits.push_back(t.lastCommit);
        growthKiB = std::max(growthKiB, t.peakKiB - t.baseKiB);
        peakKiB = std::max(peakKiB, t.peakKiB);
        double x = tarOnce(base, tree);
        double f = sendFloorOnce(files);
        double k = sendFloorOnce(files, store + "/floor.kept");
        double g = storeFloorOnce(store + "/floor", sizes);
        if (x < 0 || f < 0 || k < 0 || g < 0) {
            why = x < 0 ? "tar cf failed" : "a floor could not be measured";
            break;
        }
        theirs.push_back(x);
        sendFloor.push_back(f);
        keepFloor.push_back(k);
        storeFloor.push_back(g);
    }
    if (!why.empty() || ours.empty()) {
        skipped(name, !why.empty() ? why.c_str() : "no round ran");
        return;
    }
    PairTiming t{timingOf(ours), timingOf(theirs)};
    rowGoal(name, "tar cf - | loopback TCP sink", t, bytes, goal);
    char a[64], b[64];
    snprintf(a, sizeof a, "%ld MiB", peakKiB / 1024);
    snprintf(b, sizeof b, "+%ld MiB", growthKiB / 1024);
    rowText("  resident memory during the backup", "(highest peak, growth)", a, b, 0);
    printf("  the peer held every object after %.3f s of the backup's %.3f s (medians)\n",
           median(commits), t.ours.median);
    floorLine("the files read and sent by a plain loop", median(sendFloor), t.theirs.median, bytes,
              goal);
    floorLine("the same, the sink writing them to one file", median(keepFloor), t.theirs.median,
              bytes, goal);
    floorLine("the store's files of the objects written by a plain loop", median(storeFloor),
              t.theirs.median, bytes, goal);
    // The same backup to a peer that drops the objects: the client's share.
    Timed d = backupOnce(store + "/peer", base, tree, &why, true);
    if (d.seconds >= 0) {
        row("  the same, the peer dropping the objects", "tar cf - | loopback TCP sink",
            d.seconds, t.theirs.median, bytes);
        printf("  (its last commit after %.3f s of %.3f s)\n", d.lastCommit, d.seconds);
        fflush(stdout);
    }
}

} // namespace

namespace vudbench {

void benchBackup() {
    const char *small = "selective backup: 10000 files of 4 KiB";
    const char *large = "selective backup: 1 GiB file";
    char tmpl[] = "/var/tmp/vud-backup-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(small, "no temporary directory");
        return;
    }
    const std::string root = tmpl;
    // The peer's store (and the floors that write what it writes) in
    // memory where the machine has a memory file system: the server's disk
    // is not the client's work, and a disk that other work fills with dirty
    // pages throttles every writer at random.  The files backed up stay on
    // disk, read by tar and by the backup alike.
    char storeTmpl[] = "/dev/shm/vud-backup-store-XXXXXX";
    const std::string store = mkdtemp(storeTmpl) != nullptr ? std::string(storeTmpl) : root;
    printf("  the peer's store: %s\n", store == root ? "on disk beside the files"
                                                     : "in memory (/dev/shm)");
    {
        vudtest::NqrClientProcess process;
        if (!makeSmallFiles(root + "/small"))
            skipped(small, "the tree cannot be made (space?)");
        else
            compare(small, root, store, "small", std::vector<uint64_t>(kDirs * kPerDir, kSmall),
                    0.5, 5);
        runArgv({"rm", "-rf", (root + "/small").c_str(), nullptr});
        if (!makeLargeFile(root + "/large"))
            skipped(large, "the file cannot be made (space?)");
        else
            compare(large, root, store, "large", {kLarge}, 0.8, 3);
    }
    runArgv({"rm", "-rf", root.c_str(), nullptr});
    if (store != root)
        runArgv({"rm", "-rf", store.c_str(), nullptr});
}

} // namespace vudbench
