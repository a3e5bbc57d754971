// The cost of the DMAPI layer on real accesses.  A read of a resident file on
// a managed file system raises a pre-content event that the broker's
// fanotify group answers at once (no DMAPI event): its latency is set against
// the same read on an unmanaged file system.  A read of a managed region
// raises a DMAPI event that a handler fetches and answers: the events per
// second are set against a plain pipe round trip of the same size between
// two threads.  A cat of a premigrated file (its first read an event the
// broker answers by itself, the others let through unseen) is set against a
// cat of the same file on the unmanaged file system, with the accesses the
// broker saw.  open+read+close of a resident and of a premigrated file is
// set against the same on a third file system carrying the same kernel
// marks with no broker (the marks' own cost beside it, against unmanaged
// ext4).  The data path: invisible reads and writes against
// pread and pwrite, a resident cat against a plain one, a DMAPI attribute
// set and get against setxattr and getxattr, the first read of a recalled
// stub against a read of its copy.  Needs root and loop devices: the ext4 images are mounted
// in a private mount namespace of a child process, which runs the broker and
// the measurements there.
#include "testing/build_paths.h"
#include "emulation/dmapi/dmapi.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/bench/bench.h"
#include "hsm/dmapi/xdsm_handle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vudbench;

const char kName[] = "DMAPI";
const int kSkip = 125; // the child's exit code for "skipped, said why"

std::string readAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool makeFile(const std::string &path, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::string data(size, 'r');
    bool ok = write(fd, data.data(), size) == static_cast<ssize_t>(size);
    return close(fd) == 0 && ok;
}

std::string perOp(double seconds, int ops) {
    char t[32];
    snprintf(t, sizeof t, "%.2f us", seconds / ops * 1e6);
    return t;
}

std::string perSecond(double seconds, int ops, const char *unit) {
    char t[32];
    snprintf(t, sizeof t, "%.0f %s", ops / seconds, unit);
    return t;
}

// The goal of a pair: our time at most most times the standard's.
void goal(double ratio, double most) {
    printf("  goal: at most %.2fx the standard's time (%.2fx its speed): %s\n", most, 1 / most,
           ratio <= most ? "met" : "not met");
    fflush(stdout);
}

// A latency pair: per operation, ratio managed/unmanaged, and the added time.
void latencyRow(const char *name, double managed, double plain, int ops) {
    rowText(name, "unmanaged ext4", perOp(managed, ops).c_str(), perOp(plain, ops).c_str(),
            managed / plain);
    printf("  added latency: %.2f us per operation\n", (managed - plain) / ops * 1e6);
    fflush(stdout);
}

// 4 KiB preads of a resident 1 MiB file, stepping through it.
bool timeReads(const std::string &path, int ops, double &seconds) {
    const off_t size = 1 << 20;
    if (!makeFile(path, size))
        return false;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    bool ok = true;
    seconds = best([&] {
        char buf[4096];
        off_t off = 0;
        for (int i = 0; i < ops && ok; ++i) {
            ok = pread(fd, buf, sizeof buf, off) == static_cast<ssize_t>(sizeof buf);
            off = (off + 4096) % size;
        }
    });
    close(fd);
    return ok;
}

// open + 4 KiB read + close of a resident file: the open's permission event
// comes on top of the read's.
bool timeOpenReads(const std::string &path, int ops, double &seconds) {
    if (!makeFile(path, 4096))
        return false;
    bool ok = true;
    seconds = best([&] {
        char buf[4096];
        for (int i = 0; i < ops && ok; ++i) {
            int fd = open(path.c_str(), O_RDONLY);
            ok = fd >= 0 && read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
            if (fd >= 0)
                close(fd);
        }
    });
    return ok;
}

// Round trips of size bytes each way between two threads over two pipes.
double timePipeRoundTrips(size_t size, int trips) {
    int there[2], back[2];
    if (pipe(there) != 0)
        return 0;
    if (pipe(back) != 0) {
        close(there[0]);
        close(there[1]);
        return 0;
    }
    auto full = [](ssize_t (*io)(int, void *, size_t), int fd, char *p, size_t n) {
        while (n > 0) {
            ssize_t k = io(fd, p, n);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    };
    auto rd = [](int fd, void *p, size_t n) { return read(fd, p, n); };
    auto wr = [](int fd, void *p, size_t n) { return write(fd, p, n); };
    double seconds = best(
        [&] {
            std::thread peer([&] {
                std::vector<char> b(size);
                for (int i = 0; i < trips; ++i)
                    if (!full(rd, there[0], b.data(), size) || !full(wr, back[1], b.data(), size))
                        return;
            });
            std::vector<char> b(size, 'e');
            for (int i = 0; i < trips; ++i)
                if (!full(wr, there[1], b.data(), size) || !full(rd, back[0], b.data(), size))
                    break;
            peer.join();
        },
        3);
    for (int fd : {there[0], there[1], back[0], back[1]})
        close(fd);
    return seconds;
}

// The processor time the threads of process pid have used so far, in
// seconds (their schedstat: nanoseconds, which the tick counts of stat are
// too coarse for).
double processorSeconds(int pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns)
                total += static_cast<double>(ns) / 1e9;
        }
        closedir(d);
    }
    return total;
}

// The broker's processor time per event of a pair.
void brokerTimeRow(double seconds, long events) {
    if (events > 0 && seconds > 0)
        printf("  broker's processor time: %.1f us per event\n", seconds / static_cast<double>(events) * 1e6);
    fflush(stdout);
}

// Reads of a managed region: each raises a READ event that a handler thread
// fetches and answers with continue.  With idle > 0 as many other sessions
// wait for events meanwhile, as the daemons of a node do.
void benchEvents(const std::string &path, int brokerPid, int idle = 0) {
    const int events = 2000;
    if (!makeFile(path, 1 << 16)) {
        skipped("DMAPI events", "cannot make the file");
        return;
    }
    void *h = nullptr, *fsh = nullptr;
    size_t hl = 0, fsl = 0;
    dm_sessid_t sid = DM_NO_SESSION;
    dm_region_t r = {0, 0, DM_REGION_READ, 0};
    dm_boolean_t exact;
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ);
    if (dm_path_to_handle(const_cast<char *>(path.c_str()), &h, &hl) != 0 ||
        dm_path_to_fshandle(const_cast<char *>(path.c_str()), &fsh, &fsl) != 0 ||
        dm_create_session(DM_NO_SESSION, const_cast<char *>("bench"), &sid) != 0 ||
        dm_set_disp(sid, fsh, fsl, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0 ||
        dm_set_region(sid, h, hl, DM_NO_TOKEN, 1, &r, &exact) != 0) {
        std::string why = std::string("no session with a region: ") + strerror(errno);
        skipped("DMAPI events", why.c_str());
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> eventSize{0};
    std::atomic<long> answered{0};
    std::thread handler([&] {
        char buf[4096];
        while (!stop.load()) {
            size_t rlen = 0;
            if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0)
                continue;
            size_t none = 0;
            eventSize.compare_exchange_strong(none, rlen);
            for (const dm_eventmsg_t *m = reinterpret_cast<dm_eventmsg_t *>(buf); m;
                 m = DM_STEP_TO_NEXT(m, const dm_eventmsg_t *))
                if (m->ev_type == DM_EVENT_READ &&
                    dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr) == 0)
                    answered.fetch_add(1);
        }
    });
    std::vector<dm_sessid_t> idlers(static_cast<size_t>(idle), DM_NO_SESSION);
    std::vector<std::thread> waiting;
    for (dm_sessid_t &s : idlers)
        if (dm_create_session(DM_NO_SESSION, const_cast<char *>("benchidle"), &s) == 0)
            waiting.emplace_back([s] {
                char buf[4096];
                size_t rlen = 0;
                dm_get_events(s, 1, DM_EV_WAIT, sizeof buf, buf, &rlen);
            });
    usleep(100000); // all waiting
    bool ok = true;
    int fd = open(path.c_str(), O_RDONLY);
    double cpu0 = processorSeconds(brokerPid);
    double seconds = best(
        [&] {
            char buf[4096];
            for (int i = 0; i < events && ok; ++i)
                ok = pread(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf);
        },
        3);
    double cpu = processorSeconds(brokerPid) - cpu0;
    unsigned char wake[76] = {};
    for (dm_sessid_t s : idlers)
        if (s != DM_NO_SESSION)
            dm_send_msg(s, DM_MSGTYPE_ASYNC, sizeof wake, wake); // ends its wait
    for (std::thread &t : waiting)
        t.join();
    for (dm_sessid_t s : idlers)
        if (s != DM_NO_SESSION)
            dm_destroy_session(s);
    if (fd >= 0)
        close(fd);
    ok = ok && fd >= 0;
    dm_region_t none;
    dm_set_region(sid, h, hl, DM_NO_TOKEN, 0, &none, &exact);
    stop.store(true);
    dm_send_msg(sid, DM_MSGTYPE_ASYNC, sizeof wake, wake); // ends the handler's wait
    handler.join();
    dm_eventset_t empty = 0;
    dm_set_disp(sid, fsh, fsl, DM_NO_TOKEN, &empty, DM_EVENT_MAX);
    dm_destroy_session(sid);
    dm_handle_free(h, hl);
    dm_handle_free(fsh, fsl);
    if (!ok || answered.load() < 3L * events) {
        char why[96];
        snprintf(why, sizeof why, "reads of the region failed (%ld of %d events answered)",
                 answered.load(), 3 * events);
        skipped("DMAPI events", why);
        return;
    }
    size_t size = eventSize.load();
    const int trips = 20000;
    double pipeSeconds = timePipeRoundTrips(size, trips);
    char name[64], standard[64];
    if (idle > 0)
        snprintf(name, sizeof name, "  the same, %d sessions idle", idle);
    else
        snprintf(name, sizeof name, "DMAPI event answered, %zu B", size);
    snprintf(standard, sizeof standard, "pipe round trip, %zu B, 2 threads", size);
    rowText(name, standard, perSecond(seconds, events, "ev/s").c_str(),
            perSecond(pipeSeconds, trips, "rt/s").c_str(),
            (seconds / events) / (pipeSeconds / trips));
    brokerTimeRow(cpu, 3L * events);
}

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads the whole file in 1 MiB pieces; the bytes read, -1 on an error.
long long readWhole(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return -1;
    std::vector<char> b(1 << 20);
    long long total = 0;
    ssize_t n;
    while ((n = read(fd, b.data(), b.size())) > 0)
        total += n;
    close(fd);
    return n < 0 ? -1 : total;
}

// The first read of a 64 MiB stub whose data a handler recalls from a copy
// in a local directory (another file system), against a read of that copy.
void benchRecall(const std::string &managed, const std::string &plain) {
    const size_t size = 64u << 20;
    std::string copy = plain + "/copy64", stub = managed + "/stub64";
    if (!makeFile(copy, size) || !makeFile(stub, size)) {
        skipped("DMAPI recall", "cannot make the files");
        return;
    }
    void *h = nullptr, *fsh = nullptr;
    size_t hl = 0, fsl = 0;
    dm_sessid_t sid = DM_NO_SESSION;
    dm_region_t r = {0, 0, DM_REGION_READ | DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    dm_eventset_t set = DMEV_BIT(DM_EVENT_READ) | DMEV_BIT(DM_EVENT_WRITE) | DMEV_BIT(DM_EVENT_TRUNCATE);
    if (dm_path_to_handle(const_cast<char *>(stub.c_str()), &h, &hl) != 0 ||
        dm_path_to_fshandle(const_cast<char *>(stub.c_str()), &fsh, &fsl) != 0 ||
        dm_create_session(DM_NO_SESSION, const_cast<char *>("benchrec"), &sid) != 0 ||
        dm_set_disp(sid, fsh, fsl, DM_NO_TOKEN, &set, DM_EVENT_MAX) != 0 ||
        dm_set_region(sid, h, hl, DM_NO_TOKEN, 1, &r, &exact) != 0 ||
        dm_punch_hole(sid, h, hl, DM_NO_TOKEN, 0, 0) != 0) {
        std::string why = std::string("no stub: ") + strerror(errno);
        skipped("DMAPI recall", why.c_str());
        return;
    }
    std::atomic<bool> ok{true};
    std::thread handler([&] {
        char buf[4096];
        size_t rlen = 0;
        if (dm_get_events(sid, 1, DM_EV_WAIT, sizeof buf, buf, &rlen) != 0) {
            ok = false;
            return;
        }
        const dm_eventmsg_t *m = reinterpret_cast<dm_eventmsg_t *>(buf);
        int fd = open(copy.c_str(), O_RDONLY);
        std::vector<char> b(4u << 20);
        off_t off = 0;
        ssize_t n;
        while (fd >= 0 && (n = pread(fd, b.data(), b.size(), off)) > 0) {
            if (dm_write_invis(sid, h, hl, m->ev_token, 0, off, static_cast<dm_size_t>(n), b.data()) != n) {
                ok = false;
                break;
            }
            off += n;
        }
        if (fd >= 0)
            close(fd);
        dm_region_t none;
        dm_set_region(sid, h, hl, m->ev_token, 0, &none, &exact);
        dm_respond_event(sid, m->ev_token, DM_RESP_CONTINUE, 0, 0, nullptr);
    });
    double t0 = now();
    long long got = readWhole(stub);
    double recall = now() - t0;
    handler.join();
    long long want = static_cast<long long>(size);
    double plainSeconds = best([&] { ok = ok && readWhole(copy) == want; }, 3);
    dm_eventset_t empty = 0;
    dm_set_disp(sid, fsh, fsl, DM_NO_TOKEN, &empty, DM_EVENT_MAX);
    dm_destroy_session(sid);
    dm_handle_free(h, hl);
    dm_handle_free(fsh, fsl);
    if (!ok || got != want) {
        skipped("DMAPI recall", "the stub did not read back whole");
        return;
    }
    rowText("first read of a 64 MiB stub, recalled", "read of its local copy",
            perSecond(recall, 64, "MiB/s").c_str(), perSecond(plainSeconds, 64, "MiB/s").c_str(),
            recall / plainSeconds);
    goal(recall / plainSeconds, 1.25);
    // What any recall of this kind costs without the layer: the copy read
    // and written into a sparse file of the same size, then read.
    std::string sparse = plain + "/sparse64";
    double floor = best([&] {
        int in = open(copy.c_str(), O_RDONLY);
        int out = open(sparse.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ok = ok && in >= 0 && out >= 0 && ftruncate(out, static_cast<off_t>(size)) == 0;
        std::vector<char> b(4u << 20);
        ssize_t n;
        for (off_t off = 0; ok && (n = pread(in, b.data(), b.size(), off)) > 0; off += n)
            ok = pwrite(out, b.data(), static_cast<size_t>(n), off) == n;
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
        ok = ok && readWhole(sparse) == want;
    }, 3);
    unlink(sparse.c_str());
    if (ok)
        rowText("  the same recall", "copy into a sparse file, read",
                perSecond(recall, 64, "MiB/s").c_str(), perSecond(floor, 64, "MiB/s").c_str(),
                recall / floor);
}

// A session and the handle of path, for the data and attribute pairs.
struct Subject {
    void *h = nullptr;
    size_t hl = 0;
    dm_sessid_t sid = DM_NO_SESSION;
    bool open(const std::string &path, const char *name) {
        return dm_path_to_handle(const_cast<char *>(path.c_str()), &h, &hl) == 0 &&
               dm_create_session(DM_NO_SESSION, const_cast<char *>(name), &sid) == 0;
    }
    ~Subject() {
        if (sid != DM_NO_SESSION)
            dm_destroy_session(sid);
        if (h)
            dm_handle_free(h, hl);
    }
};

const size_t kDataSize = 64u << 20;
const size_t kPiece = 1u << 20;

// Invisible reads and writes of a 64 MiB file in 1 MiB pieces against
// pread and pwrite of a file of the same size on the unmanaged file system.
void benchInvisible(const std::string &managed, const std::string &plain) {
    std::string ours = managed + "/invis64", theirs = plain + "/invis64";
    Subject s;
    if (!makeFile(ours, kDataSize) || !makeFile(theirs, kDataSize) || !s.open(ours, "benchinv")) {
        skipped("DMAPI invisible data", "no file with a session");
        return;
    }
    std::vector<char> b(kPiece, 'w');
    bool ok = true;
    double rd = best([&] {
        for (size_t off = 0; off < kDataSize && ok; off += kPiece)
            ok = dm_read_invis(s.sid, s.h, s.hl, DM_NO_TOKEN, static_cast<dm_off_t>(off), kPiece,
                               b.data()) == static_cast<dm_ssize_t>(kPiece);
    });
    double wr = best([&] {
        for (size_t off = 0; off < kDataSize && ok; off += kPiece)
            ok = dm_write_invis(s.sid, s.h, s.hl, DM_NO_TOKEN, 0, static_cast<dm_off_t>(off), kPiece,
                                b.data()) == static_cast<dm_ssize_t>(kPiece);
    });
    int fd = ::open(theirs.c_str(), O_RDWR);
    double prd = best([&] {
        for (size_t off = 0; off < kDataSize && ok; off += kPiece)
            ok = pread(fd, b.data(), kPiece, static_cast<off_t>(off)) == static_cast<ssize_t>(kPiece);
    });
    double pwr = best([&] {
        for (size_t off = 0; off < kDataSize && ok; off += kPiece)
            ok = pwrite(fd, b.data(), kPiece, static_cast<off_t>(off)) == static_cast<ssize_t>(kPiece);
    });
    if (fd >= 0)
        close(fd);
    unlink(theirs.c_str()); // room for the recall's files
    if (!ok || fd < 0) {
        std::string why = std::string("a read or write failed: ") + strerror(errno);
        skipped("DMAPI invisible data", why.c_str());
        return;
    }
    // Our time over theirs: the goal is at least 0.8x their speed.
    rowText("dm_read_invis 64 MiB, 1 MiB pieces", "pread, unmanaged ext4",
            perSecond(rd, 64, "MiB/s").c_str(), perSecond(prd, 64, "MiB/s").c_str(), rd / prd);
    goal(rd / prd, 1.25);
    rowText("dm_write_invis 64 MiB, 1 MiB pieces", "pwrite, unmanaged ext4",
            perSecond(wr, 64, "MiB/s").c_str(), perSecond(pwr, 64, "MiB/s").c_str(), wr / pwr);
    goal(wr / pwr, 1.25);

    // The same reads through the facade, as the space-management daemons
    // make them.
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    xdsm_handle_t fh{};
    if (!facade->initService() || !handleSetWithPath(&fh, ours.c_str())) {
        skipped("readInvis through the broker", "no facade handle");
        return;
    }
    double frd = best([&] {
        for (size_t off = 0; off < kDataSize && ok; off += kPiece)
            ok = facade->readInvis(s.sid, fh, DM_NO_TOKEN, static_cast<dm_off_t>(off), nullptr,
                                   kPiece, b.data()) == static_cast<int>(kPiece);
    });
    handleFree(&fh);
    if (!ok) {
        skipped("readInvis through the broker", "a read failed");
        return;
    }
    rowText("readInvis 64 MiB, facade, broker", "pread, unmanaged ext4",
            perSecond(frd, 64, "MiB/s").c_str(), perSecond(prd, 64, "MiB/s").c_str(), frd / prd);
    goal(frd / prd, 1.25);
}

// A whole read of a resident 64 MiB file on the managed file system against
// the same on the unmanaged one (what cat does).
void benchResidentCat(const std::string &managed, const std::string &plain) {
    std::string ours = managed + "/cat64", theirs = plain + "/cat64";
    if (!makeFile(ours, kDataSize) || !makeFile(theirs, kDataSize)) {
        skipped("DMAPI resident cat", "cannot make the files");
        return;
    }
    long long want = static_cast<long long>(kDataSize);
    bool ok = true;
    double m = best([&] { ok = ok && readWhole(ours) == want; });
    double p = best([&] { ok = ok && readWhole(theirs) == want; });
    unlink(ours.c_str()); // room for the recall's files
    unlink(theirs.c_str());
    if (!ok) {
        skipped("DMAPI resident cat", "a read failed");
        return;
    }
    rowText("cat of a resident 64 MiB file, managed", "cat, unmanaged ext4",
            perSecond(m, 64, "MiB/s").c_str(), perSecond(p, 64, "MiB/s").c_str(), m / p);
    goal(m / p, 1 / 0.95);
}

// Runs cat of path with its output to /dev/null; whether it succeeded.
bool catToNull(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (fd < 0 || dup2(fd, 1) != 1)
            _exit(127);
        execlp("cat", "cat", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return pid > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

long accessesRaised();

// cat of a premigrated 256 MiB file (resident data, WRITE and TRUNCATE
// regions over all of it: its first read raises a pre-content event that
// the broker answers by itself, and lets the others through unseen while it
// holds the file's read lease) against cat of the same file on the
// unmanaged file system.

void benchPremigratedCat(const std::string &managed, const std::string &plain, int brokerPid) {
    const size_t size = 256u << 20;
    std::string ours = managed + "/premig256", theirs = plain + "/premig256";
    auto make = [&](const std::string &path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> b(kPiece, 'p');
        bool ok = fd >= 0;
        for (size_t off = 0; ok && off < size; off += kPiece)
            ok = write(fd, b.data(), kPiece) == static_cast<ssize_t>(kPiece);
        return fd >= 0 && close(fd) == 0 && ok;
    };
    Subject s;
    dm_region_t r = {0, 0, DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    if (!make(ours) || !make(theirs) || !s.open(ours, "benchpremig") ||
        dm_set_region(s.sid, s.h, s.hl, DM_NO_TOKEN, 1, &r, &exact) != 0) {
        std::string why = std::string("no premigrated file: ") + strerror(errno);
        skipped("DMAPI premigrated cat", why.c_str());
        unlink(ours.c_str());
        unlink(theirs.c_str());
        return;
    }
    bool ok = true;
    double cpu0 = processorSeconds(brokerPid);
    long raised0 = accessesRaised();
    double m = best([&] { ok = ok && catToNull(ours); }, 3);
    double cpu = processorSeconds(brokerPid) - cpu0;
    long raised = accessesRaised() - raised0;
    double p = best([&] { ok = ok && catToNull(theirs); }, 3);
    dm_region_t none;
    dm_set_region(s.sid, s.h, s.hl, DM_NO_TOKEN, 0, &none, &exact);
    unlink(ours.c_str()); // room for the files after it
    unlink(theirs.c_str());
    if (!ok) {
        skipped("DMAPI premigrated cat", "cat failed");
        return;
    }
    rowText("cat of a premigrated 256 MiB file", "cat, unmanaged ext4", perSecond(m, 256, "MiB/s").c_str(),
            perSecond(p, 256, "MiB/s").c_str(), m / p);
    // cat reads 128 KiB at a time; the broker lets a premigrated file's
    // reads through unseen once the first has raised its event.
    const long reads = static_cast<long>(size / (128 << 10));
    printf("  added: %.1f us per 128 KiB read; accesses the broker saw: %ld of %ld reads and opens\n",
           (m - p) / static_cast<double>(reads) * 1e6, raised, 3 * (reads + 1));
    printf("  broker's processor time: %.0f us in all\n", cpu * 1e6);
}

// The accesses the broker's kernel group has raised so far (its dump).
long accessesRaised() {
    std::string d = dmemu_dump();
    size_t at = d.find("\"accesses\":");
    return at == std::string::npos ? 0 : std::atol(d.c_str() + at + 11);
}

// The median time of one call of fn over ops calls, in seconds.  On a
// shared machine the mean of a run of broker round trips is the scheduler's
// (a tenth of them wait tens of microseconds for a processor); the median
// is what a call costs.  Both sides of a pair are timed the same way.
double medianOf(int ops, const std::function<bool(int)> &fn, bool &ok) {
    std::vector<double> t;
    t.reserve(static_cast<size_t>(ops));
    for (int i = 0; i < ops && ok; ++i) {
        struct timespec a, b;
        clock_gettime(CLOCK_MONOTONIC, &a);
        ok = fn(i);
        clock_gettime(CLOCK_MONOTONIC, &b);
        t.push_back(static_cast<double>(b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    }
    if (t.empty())
        return 0;
    std::nth_element(t.begin(), t.begin() + t.size() / 2, t.end());
    return t[t.size() / 2];
}

// The kernel marks of a managed file system without the broker: a
// pre-content group marking the whole file system for the same events, an
// evictable ignore mark placed on each file at its first access (as the
// broker places one on a file without regions) and the notification group
// of removals and writes beside it.  A thread answers whatever comes.
struct BareMarks {
    int group = -1, notify = -1, wake[2] = {-1, -1};
    std::atomic<long> events{0};
    std::thread reader;
    bool start(const std::string &mount) {
        group = fanotify_init(FAN_CLASS_PRE_CONTENT | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                              O_RDWR | O_LARGEFILE | O_CLOEXEC);
        notify = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_UNLIMITED_QUEUE,
                               O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        static constexpr uint64_t pre = 0x00100000 /* FAN_PRE_ACCESS */ | FAN_OPEN_PERM;
        if (group < 0 || notify < 0 || pipe2(wake, O_CLOEXEC) != 0 ||
            fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, pre, AT_FDCWD, mount.c_str()) != 0 ||
            fanotify_mark(notify, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_DELETE_SELF | FAN_MODIFY,
                          AT_FDCWD, mount.c_str()) != 0)
            return false;
        reader = std::thread([this] {
            alignas(struct fanotify_event_metadata) char buf[8192];
            for (;;) {
                struct pollfd p[2] = {{group, POLLIN, 0}, {wake[0], POLLIN, 0}};
                if (poll(p, 2, -1) < 0 || p[1].revents)
                    return;
                ssize_t n = read(group, buf, sizeof buf);
                const struct fanotify_event_metadata *m =
                    reinterpret_cast<const struct fanotify_event_metadata *>(buf);
                for (; n > 0 && FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
                    if (m->fd < 0)
                        continue;
                    events++;
                    fanotify_mark(group, FAN_MARK_ADD | 0x400 /* FAN_MARK_IGNORE */ | 0x200 /* EVICTABLE */ |
                                             FAN_MARK_IGNORED_SURV_MODIFY,
                                  pre, m->fd, nullptr);
                    struct fanotify_response r = {m->fd, FAN_ALLOW};
                    if (write(group, &r, sizeof r) < 0) {
                    }
                    close(m->fd);
                }
            }
        });
        return true;
    }
    ~BareMarks() {
        if (reader.joinable()) {
            if (write(wake[1], "x", 1) < 0) {
            }
            reader.join();
        }
        for (int fd : {group, notify, wake[0], wake[1]})
            if (fd >= 0)
                close(fd);
    }
};

// open+read+close of a 4 KiB file: on the managed file system (a resident
// file, and a premigrated one once its first read has been let through)
// against the same on a file system carrying the same marks with no broker,
// and against an unmanaged one; rounds interleaved.
void benchOpenReads(const std::string &managed, const std::string &bare, const std::string &plain) {
    BareMarks marks;
    std::string resident = managed + "/orc-resident", premig = managed + "/orc-premigrated";
    std::string marked = bare + "/orc", unmarked = plain + "/orc", leased = bare + "/orc-leased";
    Subject s;
    dm_region_t r = {0, 0, DM_REGION_WRITE | DM_REGION_TRUNCATE, 0};
    dm_boolean_t exact;
    if (!marks.start(bare) || !makeFile(resident, 4096) || !makeFile(premig, 4096) ||
        !makeFile(marked, 4096) || !makeFile(unmarked, 4096) || !makeFile(leased, 4096) ||
        !s.open(premig, "benchorc") ||
        dm_set_region(s.sid, s.h, s.hl, DM_NO_TOKEN, 1, &r, &exact) != 0) {
        std::string why = std::string("no marks or files: ") + strerror(errno);
        skipped("DMAPI open+read+close", why.c_str());
        return;
    }
    const int ops = 2000;
    bool ok = true;
    auto loop = [&](const std::string &path) {
        return [&ok, path] {
            char buf[4096];
            for (int i = 0; i < ops && ok; ++i) {
                int fd = open(path.c_str(), O_RDONLY);
                ok = fd >= 0 && read(fd, buf, sizeof buf) == static_cast<ssize_t>(sizeof buf);
                if (fd >= 0)
                    close(fd);
            }
        };
    };
    // A premigrated file is read unseen only while a read lease tells of
    // any open for writing: without it every open must raise its event.
    // The same lease held on a file of the bare file system is the floor of
    // that road: the kernel checks it at every open, whoever holds it.
    int leaseFd = open(leased.c_str(), O_RDONLY | O_CLOEXEC);
    bool haveLease = leaseFd >= 0 && fcntl(leaseFd, F_SETLEASE, F_RDLCK) == 0;
    int leaseErr = haveLease ? 0 : errno;
    // The first accesses raise their events and place the marks.
    for (const std::string *p : {&resident, &premig, &marked, &unmarked, &leased})
        loop(*p)();
    usleep(20000);
    const int rounds = 15;
    PairTiming res = interleaved(loop(resident), loop(marked), rounds);
    PairTiming pre = interleaved(loop(premig), loop(marked), rounds);
    PairTiming bareVsPlain = interleaved(loop(marked), loop(unmarked), rounds);
    PairTiming preVsLeased{};
    if (haveLease)
        preVsLeased = interleaved(loop(premig), loop(leased), rounds);
    if (leaseFd >= 0) {
        fcntl(leaseFd, F_SETLEASE, F_UNLCK);
        close(leaseFd);
    }
    dm_region_t none;
    dm_set_region(s.sid, s.h, s.hl, DM_NO_TOKEN, 0, &none, &exact);
    if (!ok) {
        skipped("DMAPI open+read+close", "an open or read failed");
        return;
    }
    auto us = [](const Timing &t) { return t.median / ops * 1e6; };
    rowGoal("open+read+close 4 KiB, resident", "same marks, no broker", res, 0, 1 / 1.05);
    printf("  per operation: %.2f us managed, %.2f us with the bare marks\n", us(res.ours), us(res.theirs));
    rowGoal("open+read+close 4 KiB, premigrated", "same marks, no broker", pre, 0, 1 / 1.05);
    printf("  per operation: %.2f us managed, %.2f us with the bare marks\n", us(pre.ours), us(pre.theirs));
    if (haveLease) {
        rowPair("  floor: premigrated", "same marks and a read lease, no broker", preVsLeased, 0);
        printf("  per operation: %.2f us managed, %.2f us with the bare marks and a read lease (the "
               "kernel's lease check at each open, which no broker that lets reads pass unseen can skip)\n",
               us(preVsLeased.ours), us(preVsLeased.theirs));
    } else {
        printf("  floor: no read lease could be taken on the bare file system (%s)\n", strerror(leaseErr));
    }
    rowPair("  the bare marks", "unmanaged ext4", bareVsPlain, 0);
    printf("  per operation: %.2f us with the bare marks, %.2f us unmanaged (the marks' own cost, the "
           "floor of any managed file system); events the bare group answered: %ld\n",
           us(bareVsPlain.ours), us(bareVsPlain.theirs), marks.events.load());
    fflush(stdout);
}

// A count of the broker's dump ("requests", "syncs"): what it did so far.
unsigned long long brokerCount(const char *key) {
    std::string d = dmemu_dump();
    std::string k = std::string("\"") + key + "\":";
    size_t at = d.rfind(k);
    return at == std::string::npos ? 0 : strtoull(d.c_str() + at + k.size(), nullptr, 10);
}
unsigned long long brokerSyncs() { return brokerCount("syncs"); }
unsigned long long brokerRequests() { return brokerCount("requests"); }

// Round trips of 16 bytes between this thread and an echoing thread over a
// SOCK_SEQPACKET pair: ours with both sides sleeping in recv, theirs with
// both sides polling (MSG_DONTWAIT until a message is there), in
// interleaved rounds of each round's median call.
PairTiming socketPairTrips(int calls, int rounds, bool &ok) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
        ok = false;
        return {};
    }
    // The first byte of each message: 0 sleep, 1 poll, 2 stop.
    std::thread echo([&] {
        char m[16];
        bool polling = false;
        for (;;) {
            ssize_t n = recv(sv[1], m, sizeof m, polling ? MSG_DONTWAIT : 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0 || m[0] == 2 || send(sv[1], m, static_cast<size_t>(n), 0) != n)
                return;
            polling = m[0] == 1;
        }
    });
    auto trip = [&](char how) {
        char m[16] = {how};
        if (send(sv[0], m, sizeof m, 0) != static_cast<ssize_t>(sizeof m))
            return false;
        for (;;) {
            ssize_t n = recv(sv[0], m, sizeof m, how == 1 ? MSG_DONTWAIT : 0);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            return n == static_cast<ssize_t>(sizeof m);
        }
    };
    std::vector<double> x, y;
    for (int r = 0; r < rounds && ok; r++) {
        trip(0); // the echo sleeps from the next message on
        x.push_back(medianOf(calls, [&](int) { return trip(0); }, ok));
        trip(1);
        y.push_back(medianOf(calls, [&](int) { return trip(1); }, ok));
    }
    char stop[16] = {2};
    if (send(sv[0], stop, sizeof stop, 0) < 0)
        shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    return PairTiming{timingOf(x), timingOf(y)};
}

// A DMAPI attribute set and read back against setxattr and getxattr of a
// user attribute of the same size: rounds of calls of each side
// interleaved (ours, theirs, ours, ...), each round's median call (see
// medianOf), the median and spread of the rounds and the load printed.
// The floor of a set answered by the broker is one blocking round trip to
// it (dm_query_session), timed in the same rounds.
void benchAttributes(const std::string &managed, const std::string &plain, int brokerPid) {
    std::string ours = managed + "/attr", theirs = plain + "/attr";
    Subject s;
    if (!makeFile(ours, 4096) || !makeFile(theirs, 4096) || !s.open(ours, "benchattr")) {
        skipped("DMAPI attributes", "no file with a session");
        return;
    }
    const int calls = 500, rounds = 11;
    dm_attrname_t name;
    std::memcpy(name.an_chars, "benchatr", DM_ATTR_NAME_SIZE);
    bool ok = true;
    int serial = 0;
    char v[64], back[64];
    auto dmSetGet = [&](int) {
        snprintf(v, sizeof v, "value %d of the attribute", serial++);
        size_t rl = 0;
        return dm_set_dmattr(s.sid, s.h, s.hl, DM_NO_TOKEN, &name, 0, sizeof v, v) == 0 &&
               dm_get_dmattr(s.sid, s.h, s.hl, DM_NO_TOKEN, &name, sizeof back, back, &rl) == 0 &&
               rl == sizeof v && std::memcmp(v, back, sizeof v) == 0;
    };
    auto xattrSetGet = [&](int) {
        snprintf(v, sizeof v, "value %d of the attribute", serial++);
        return setxattr(theirs.c_str(), "user.benchatr", v, sizeof v, 0) == 0 &&
               getxattr(theirs.c_str(), "user.benchatr", back, sizeof back) == sizeof v;
    };
    auto dmGet = [&](int) {
        size_t rl = 0;
        return dm_get_dmattr(s.sid, s.h, s.hl, DM_NO_TOKEN, &name, sizeof back, back, &rl) == 0;
    };
    auto xattrGet = [&](int) {
        return getxattr(theirs.c_str(), "user.benchatr", back, sizeof back) == sizeof v;
    };
    auto dmSet = [&](int) {
        return dm_set_dmattr(s.sid, s.h, s.hl, DM_NO_TOKEN, &name, 0, sizeof v, v) == 0;
    };
    auto roundTrip = [&](int) {
        char buf[64];
        size_t rl;
        return dm_query_session(s.sid, sizeof buf, buf, &rl) == 0;
    };
    auto pair = [&](const std::function<bool(int)> &a, const std::function<bool(int)> &b) {
        std::vector<double> x, y;
        for (int r = 0; r < rounds && ok; r++) {
            x.push_back(medianOf(calls, a, ok));
            y.push_back(medianOf(calls, b, ok));
        }
        return PairTiming{timingOf(x), timingOf(y)};
    };
    unsigned long long served = brokerRequests(), paged = brokerCount("paged");
    double brokerCpu = processorSeconds(brokerPid);
    struct rusage u0, u1;
    getrusage(RUSAGE_THREAD, &u0);
    PairTiming both = pair(dmSetGet, xattrSetGet);
    getrusage(RUSAGE_THREAD, &u1);
    brokerCpu = processorSeconds(brokerPid) - brokerCpu;
    served = brokerRequests() - served - 1; // the dump's own request left out
    paged = brokerCount("paged") - paged;
    PairTiming gets = pair(dmGet, xattrGet);
    PairTiming sets = pair(dmSet, roundTrip);
    if (!ok) {
        std::string why = std::string("a set or get failed: ") + strerror(errno);
        skipped("DMAPI attributes", why.c_str());
        return;
    }
    auto spread = [](const PairTiming &t) {
        printf("  medians of %d interleaved rounds: ours %.2f us (%.2f..%.2f), standard %.2f us "
               "(%.2f..%.2f); load %s\n",
               rounds, t.ours.median * 1e6, t.ours.fastest * 1e6, t.ours.slowest * 1e6,
               t.theirs.median * 1e6, t.theirs.fastest * 1e6, t.theirs.slowest * 1e6,
               loadText().c_str());
    };
    rowGoal("dm_set_dmattr + dm_get_dmattr, a call", "setxattr + getxattr", both.ours.median,
            both.theirs.median, 0, 0.5);
    spread(both);
    printf("  broker requests: %.2f a set and get, %.2f of them through the connection's call "
           "page\n",
           static_cast<double>(served) / (static_cast<double>(calls) * rounds),
           static_cast<double>(paged) / (static_cast<double>(calls) * rounds));
    // Processor time of both sides over the rounds of both (the standard's
    // calls included on the caller's side): each set's work and the
    // wake-ups of its round trip, which cost processor time on both sides.
    auto secondsOf = [](const struct timeval &t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    double callerCpu = secondsOf(u1.ru_utime) + secondsOf(u1.ru_stime) - secondsOf(u0.ru_utime) -
                       secondsOf(u0.ru_stime);
    printf("  processor time a set and get: broker %.2f us, caller %.2f us (with its setxattr + "
           "getxattr)\n",
           brokerCpu * 1e6 / (static_cast<double>(calls) * rounds),
           callerCpu * 1e6 / (static_cast<double>(calls) * rounds));
    // A read of a value this process set or read needs no request while
    // nothing changed.
    row("dm_get_dmattr, a call", "getxattr", gets.ours.median, gets.theirs.median, 0);
    spread(gets);
    // A set against the cheapest request to the broker over its socket: a
    // set goes through the connection's call page instead, which costs no
    // wake-up while both sides are awake.
    row("dm_set_dmattr, a call", "dm_query_session (a round trip)", sets.ours.median,
        sets.theirs.median, 0);
    spread(sets);
    printf("  a set and get answered by the broker over its socket (a round trip and a local "
           "get): "
           "%.2f us, %.2fx setxattr + getxattr's speed\n",
           (sets.theirs.median + gets.ours.median) * 1e6,
           both.theirs.median / (sets.theirs.median + gets.ours.median));
    // What a round trip costs without its wake-ups, in the same run: two
    // threads of this process over a socket pair, each sleeping in recv,
    // against the same with each side polling its socket instead (neither
    // ever sleeps, so no message wakes anybody).  Polling helps only while
    // both sides hold a processor: on a machine with more runnable threads
    // than processors it can be slower than sleeping.
    PairTiming trips = socketPairTrips(calls, rounds, ok);
    if (ok) {
        row("socket pair round trip, sleeping", "the same, both sides polling", trips.ours.median,
            trips.theirs.median, 0);
        spread(trips);
    }
    fflush(stdout);
}

// Region sets of six sessions at once, each answered once the store's log
// holds it on the disk, against six threads that each write a record of
// their own and sync it (what every request cost while each made its own
// sync).  The syncs the broker made a request are printed: below one, the
// sessions shared them.
void benchConcurrentRegions(const std::string &managed, const std::string &plain) {
    const int threads = 6, calls = 100, rounds = 5;
    std::vector<std::unique_ptr<Subject>> subjects;
    std::vector<int> journals;
    for (int t = 0; t < threads; t++) {
        std::string ours = managed + "/regions" + std::to_string(t);
        std::string theirs = plain + "/journal" + std::to_string(t);
        subjects.push_back(std::make_unique<Subject>());
        int fd = ::open(theirs.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0)
            journals.push_back(fd);
        if (fd < 0 || !makeFile(ours, 65536) ||
            !subjects.back()->open(ours, ("benchreg" + std::to_string(t)).c_str())) {
            skipped("concurrent region sets", "no files with sessions");
            for (int j : journals)
                close(j);
            return;
        }
    }
    std::atomic<bool> ok{true};
    std::atomic<unsigned long long> requests{0};
    auto together = [&](const std::function<bool(int, int)> &call) {
        std::vector<std::thread> ts;
        for (int t = 0; t < threads; t++)
            ts.emplace_back([&, t] {
                for (int i = 0; i < calls && ok; i++)
                    if (!call(t, i))
                        ok = false;
            });
        for (auto &th : ts)
            th.join();
    };
    auto ours = [&] {
        together([&](int t, int i) {
            Subject &s = *subjects[static_cast<size_t>(t)];
            dm_region_t r = {0, static_cast<dm_size_t>(4096 * (1 + i % 2)), DM_REGION_READ, 0};
            dm_boolean_t exact;
            requests++;
            return dm_set_region(s.sid, s.h, s.hl, DM_NO_TOKEN, 1, &r, &exact) == 0;
        });
    };
    auto theirs = [&] {
        together([&](int t, int i) {
            char rec[64] = {};
            snprintf(rec, sizeof rec, "record %d", i);
            int fd = journals[static_cast<size_t>(t)];
            return pwrite(fd, rec, sizeof rec, static_cast<off_t>(i % 64) * 64) == sizeof rec &&
                   fdatasync(fd) == 0;
        });
    };
    unsigned long long before = brokerSyncs();
    PairTiming t = interleaved(ours, theirs, rounds);
    unsigned long long syncs = brokerSyncs() - before;
    for (auto &s : subjects) {
        dm_boolean_t exact;
        dm_set_region(s->sid, s->h, s->hl, DM_NO_TOKEN, 0, nullptr, &exact);
    }
    for (int j : journals)
        close(j);
    if (!ok) {
        skipped("concurrent region sets", "a region set or a sync failed");
        return;
    }
    char name[64];
    snprintf(name, sizeof name, "%d x %d dm_set_region, %d sessions", threads, calls, threads);
    rowPair(name, "pwrite + fdatasync, a record each", t, 0);
    printf("  broker's syncs: %.2f a region set (%llu for %llu)\n",
           requests ? static_cast<double>(syncs) / static_cast<double>(requests) : 0.0, syncs,
           requests.load());
    fflush(stdout);
}

// The child: a private mount namespace with a tmpfs over base holding both
// images, the broker started there and every measurement.  Writes the
// broker's pid to report so that the parent can stop a broker left behind.
int inner(const std::string &base, int report) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("vudbench", base.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        skipped(kName, "no private mount namespace");
        return kSkip;
    }
    std::string managed = base + "/managed", plain = base + "/plain";
    std::string bare = base + "/bare";
    for (const std::string &dir : {managed, plain, bare}) {
        std::string img = dir + ".img";
        std::string cmd = "mkdir -p '" + dir + "' && truncate -s " + (dir == bare ? "64M" : "768M") + " '" + img +
                          "' && mkfs.ext4 -q -F -b 4096 '" + img +
                          "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + dir + "' 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            skipped(kName, "no loop-mounted ext4 here (loop devices, mkfs.ext4)");
            return kSkip;
        }
    }
    std::string run = base + "/run", conf = base + "/dmapi.conf";
    mkdir(run.c_str(), 0700);
    FILE *f = std::fopen(conf.c_str(), "w");
    if (f == nullptr) {
        skipped(kName, "cannot write the configuration");
        return kSkip;
    }
    std::fprintf(f, "socket %s/broker.sock\nmanaged %s\n", run.c_str(), managed.c_str());
    std::fclose(f);
    setenv("VUD_DMAPI_CONFIG", conf.c_str(), 1);
    unsetenv("VUD_DMAPI_SOCKET");
    unsetenv("VUD_DMAPI_MODE");
    const char *broker = std::getenv("VUD_DMAPI_BROKER");
    if (broker == nullptr || *broker == 0)
        setenv("VUD_DMAPI_BROKER", vudtest::buildPath("/emulation/dmapi/broker/vuddmapid").c_str(), 1);
    broker = std::getenv("VUD_DMAPI_BROKER");
    if (access(broker, X_OK) != 0) {
        std::string why = std::string("no broker program ") + broker;
        skipped(kName, why.c_str());
        return kSkip;
    }
    dmemu_set_mode(DMEMU_BROKER);
    int brokerPid = dmemu_broker_pid();
    if (brokerPid <= 0) {
        skipped(kName, "the broker did not start");
        return kSkip;
    }
    if (write(report, &brokerPid, sizeof brokerPid) != sizeof brokerPid)
        return 1;
    if (dmemu_dump().find("\"kernel\":true") == std::string::npos) {
        dmemu_stop_broker();
        skipped(kName, "the kernel gives no pre-content events for ext4 here");
        return kSkip;
    }

    int rc = 0;
    const int reads = 20000, opens = 10000;
    double m = 0, p = 0;
    if (timeReads(managed + "/resident", reads, m) && timeReads(plain + "/resident", reads, p))
        latencyRow("4 KiB read, resident, managed", m, p, reads);
    else
        skipped("DMAPI read", "a read of the resident file failed"), rc = 1;
    if (timeOpenReads(managed + "/resident-open", opens, m) &&
        timeOpenReads(plain + "/resident-open", opens, p)) {
        latencyRow("open+read+close 4 KiB, managed", m, p, opens);
        goal(m / p, 1.1);
    } else
        skipped("DMAPI open+read", "an open or read of the resident file failed"), rc = 1;
    benchOpenReads(managed, bare, plain);
    benchResidentCat(managed, plain);
    benchPremigratedCat(managed, plain, brokerPid);
    benchInvisible(managed, plain);
    benchAttributes(managed, plain, brokerPid);
    benchConcurrentRegions(managed, plain);
    benchEvents(managed + "/stub", brokerPid);
    benchEvents(managed + "/stub", brokerPid, 6);
    benchRecall(managed, plain);

    dmemu_stop_broker();
    for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; ++i)
        usleep(10000);
    umount2(managed.c_str(), MNT_DETACH);
    umount2(plain.c_str(), MNT_DETACH);
    umount2(bare.c_str(), MNT_DETACH);
    return rc;
}

} // namespace

namespace vudbench {

void benchDmapi() {
    if (geteuid() != 0) {
        skipped(kName, "needs root (loop-mounted ext4 in a private mount namespace)");
        return;
    }
    char tmpl[] = "/tmp/vud-dmapi-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no temporary directory");
        return;
    }
    std::string base = tmpl;
    int report[2];
    if (pipe(report) != 0) {
        rmdir(tmpl);
        skipped(kName, "no pipe");
        return;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(report[0]);
        int rc = inner(base, report[1]);
        fflush(stdout);
        _exit(rc);
    }
    close(report[1]);
    int st = 0;
    if (pid > 0)
        while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
    // A child that died left its broker, and with it the namespace and the
    // loop mounts: stop it, if it is still the one started for this run.
    int brokerPid = 0;
    if (read(report[0], &brokerPid, sizeof brokerPid) == sizeof brokerPid && brokerPid > 0 &&
        kill(brokerPid, 0) == 0 &&
        readAll("/proc/" + std::to_string(brokerPid) + "/environ").find(base) != std::string::npos) {
        kill(brokerPid, SIGTERM);
        for (int i = 0; i < 300 && kill(brokerPid, 0) == 0; ++i)
            usleep(10000);
    }
    close(report[0]);
    rmdir(tmpl);
    if (pid < 0)
        skipped(kName, "cannot start the child process");
    else if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != kSkip))
        printf("%-34s failed (child status %d)\n", kName, st);
}

} // namespace vudbench
