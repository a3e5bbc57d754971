// A selective backup through the backup controller and its threads (the
// request handler, the walk, the transaction producer and consumer, the
// object data sender) to the test peer over loopback, of 10 000 files of
// 4 KiB and of one file of 1 GiB, each against tar writing the same tree to
// a loopback TCP connection to a sink that reads and drops everything, in
// the same run.  Goals: at least 0.5 of tar's speed for the small files and
// 0.8 for the large one.  The process's resident memory while the backup
// runs is printed beside it (the peer runs in the same process; the store
// keeps the objects on disk).  A second run of each backup goes to a peer
// that drops the objects, for the client's share of the time.
#include <arpa/inet.h>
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

// A listener on 127.0.0.1 that reads one connection to its end.
class Sink {
public:
    ~Sink() {
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    bool start() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), len) != 0 ||
            listen(fd_, 1) != 0 || getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::vector<char> buf(1 << 20);
            ssize_t n;
            while ((n = read(c, buf.data(), buf.size())) > 0)
                bytes_ += uint64_t(n);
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
    uint64_t finish() {
        if (thread_.joinable())
            thread_.join();
        return bytes_;
    }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<uint64_t> bytes_{0};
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
        auto t0 = Clock::now();
        vudtest::BackupRun b = vudtest::runSelectiveBackup(
            main, vudtest::NqrClientProcess::threadManager(), dir, "/" + name);
        double took = since(t0);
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

void compare(const char *name, const std::string &base, const std::string &tree, double bytes,
             double goal, int rounds) {
    double ours = 1e30, theirs = 1e30;
    long baseKiB = 0, peakKiB = 0;
    std::string why;
    for (int r = 0; r < rounds && why.empty(); ++r) {
        Timed t = backupOnce(base + "/peer", base, tree, &why);
        if (t.seconds >= 0 && t.seconds < ours) {
            ours = t.seconds;
            baseKiB = t.baseKiB;
            peakKiB = t.peakKiB;
        }
        double x = tarOnce(base, tree);
        if (x >= 0)
            theirs = std::min(theirs, x);
    }
    if (!why.empty() || ours >= 1e30 || theirs >= 1e30) {
        skipped(name, !why.empty() ? why.c_str() : "tar cf failed");
        return;
    }
    rowGoal(name, "tar cf - | loopback TCP sink", ours, theirs, bytes, goal);
    char a[64], b[64];
    snprintf(a, sizeof a, "%ld MiB", peakKiB / 1024);
    snprintf(b, sizeof b, "+%ld MiB", (peakKiB - baseKiB) / 1024);
    rowText("  resident memory during the backup", "(peak, growth)", a, b, 0);
    // The same backup to a peer that drops the objects: the client's share.
    Timed d = backupOnce(base + "/peer", base, tree, &why, true);
    if (d.seconds >= 0)
        row("  the same, the peer dropping the objects", "tar cf - | loopback TCP sink",
            d.seconds, theirs, bytes);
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
    {
        vudtest::NqrClientProcess process;
        if (!makeSmallFiles(root + "/small"))
            skipped(small, "the tree cannot be made (space?)");
        else
            compare(small, root, "small", double(kDirs * kPerDir) * kSmall, 0.5, 2);
        runArgv({"rm", "-rf", (root + "/small").c_str(), nullptr});
        if (!makeLargeFile(root + "/large"))
            skipped(large, "the file cannot be made (space?)");
        else
            compare(large, root, "large", double(kLarge), 0.8, 2);
    }
    runArgv({"rm", "-rf", root.c_str(), nullptr});
}

} // namespace vudbench
