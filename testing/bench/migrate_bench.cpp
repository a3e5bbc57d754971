// The selective migration command end to end: the built vudmigrate of
// 2 000 files of 4 KiB (one run over their directory's pattern), once with
// the default of one server transaction per file, once over a second set
// of as many files named one by one in a file list (an operand each), and
// once more, over a third set, with HSMGROUPEDMIGRATE YES (files grouped by
// the transaction byte limit and the server's group maximum), and of one
// 1 GiB file, each into the storage-server test peer over loopback (a
// MigrateNode, testing/migrate_node.h: a sparse ext4 image in /var/tmp
// loop-mounted in a private mount namespace with its own /run,
// /etc/pelk/Tarnwell and /usr/opk/vrexfs, the broker on the real kernel).
// The small files are measured against a plain copy of the same files into
// the managed file system with one syncfs per 100 files (and beside it cp -r
// into the peer's store directory), the 1 GiB file against cp into the
// store directory.  Each runs three rounds, by turns with its copies; every
// round migrates files of its own, written and synced before the round and
// removed once their stubs are counted (so that every migration starts with
// the broker keeping records of the same files), and the copies read
// resident files of the same bytes that are never migrated; the medians are
// shown with their spread and the machine's load.  Each
// migration also shows where its time went (in its round of the median
// time): the CPU of vudmigrate (with its children), of the test peer (this
// process) and of the DMAPI broker, the server transactions it took, the
// requests the broker served and the syncs of its store and journal, and for
// the small files the wall time, the requests and the syncs a file, and
// where a file's wall time went off the processors (offProcessor).  Beside
// the floor of the goal (a syncfs per 100 files) the bench times the same
// floor with a sync a file, the least a migration of one server transaction
// and one durable stub step a file, made one file after the other, costs.
// VUD_BENCH_MIGRATE_FILES sets a smaller number of small files for a quick
// run; VUD_BENCH_MIGRATE_WRAP traces or profiles one migration (below),
// the pattern one or, with VUD_BENCH_MIGRATE_WRAP_RUN=grouped, the grouped
// (=big: the 1 GiB one; =filelist: the file list's).
#include "testing/bench/bench.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sched.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emulation/dmapi/wire.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/isolate_dirs.h"
#include "testing/migrate_node.h"

namespace {

using namespace vudbench;

const char kName[] = "vudmigrate";
// The number of small files of each set: 2 000, or VUD_BENCH_MIGRATE_FILES
// (1 to 2 500).  Three rounds of three migrations of 10 000 files take some
// ten minutes at today's speed; and the broker's dump, where the counts of
// its requests and syncs come from, lists every file it keeps records of
// (some 340 bytes each) in one reply of at most 1 MiB.
const int kMaxSmallFiles = 2500;
int kSmallFiles = 2000;
const size_t kSmallSize = 4096;
const size_t kMiB = 1 << 20;
const size_t kBigSize = 1024 * kMiB;
// Rounds of each migration and of each copy, by turns.
const int kRounds = 3;

bool writeAll(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool writeFile(const std::string &path, const std::vector<char> &block, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = fd >= 0;
    for (size_t done = 0; ok && done < size; done += block.size())
        ok = writeAll(fd, block.data(), std::min(block.size(), size - done));
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    return ok;
}

// CPU seconds of a rusage record.
double cpuOf(const rusage &u) {
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds a process has used so far, from /proc; 0 when unreadable.
double cpuOfPid(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    // The fields behind the command: state is the 3rd, utime the 14th.
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Seconds a task ran and waited on a run queue (runnable, not running:
// the wake-ups' delay on a busy machine), from /proc/<pid>/task/<tid>/
// schedstat (tid 0: every thread of pid summed; a zombie's main thread
// stays readable until it is reaped).
struct SchedTimes {
    double run = 0, queued = 0;
    // The times it was put on a processor (its sleeps and preemptions).
    unsigned long long slices = 0;
    bool ok = false;
};

SchedTimes schedOf(int pid, int tid) {
    SchedTimes t;
    auto add = [&](const std::string &path) {
        std::ifstream in(path);
        unsigned long long run = 0, queued = 0, slices = 0;
        if (in >> run >> queued) {
            t.run += double(run) / 1e9;
            t.queued += double(queued) / 1e9;
            if (in >> slices)
                t.slices += slices;
            t.ok = true;
        }
    };
    if (tid != 0) {
        add("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
        return t;
    }
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    while (d != nullptr) {
        dirent *e = readdir(d.get());
        if (e == nullptr)
            break;
        if (e->d_name[0] != '.')
            add(dir + "/" + e->d_name + "/schedstat");
    }
    return t;
}

// A count the broker's dump shows ("requests", "syncs"); 0 when absent.
uint64_t dumpCount(const std::string &dump, const char *name) {
    std::string key = std::string("\"") + name + "\":";
    size_t at = dump.rfind(key);
    return at == std::string::npos ? 0 : strtoull(dump.c_str() + at + key.size(), nullptr, 10);
}

// The broker's requests by operation, as its dump counts them
// ("requestsByOp": {"op": count, ...}).
std::vector<uint64_t> dumpByOp(const std::string &dump) {
    std::vector<uint64_t> n(dmemu::OP_COUNT, 0);
    size_t at = dump.rfind("\"requestsByOp\":{");
    if (at == std::string::npos)
        return n;
    const char *p = dump.c_str() + at + strlen("\"requestsByOp\":{");
    while (*p == '"') {
        char *end = nullptr;
        unsigned long op = strtoul(p + 1, &end, 10);
        if (end == nullptr || end[0] != '"' || end[1] != ':')
            break;
        unsigned long long count = strtoull(end + 2, &end, 10);
        if (op < n.size())
            n[op] = count;
        p = *end == ',' ? end + 1 : end;
    }
    return n;
}

const char *opName(uint32_t op) {
    using namespace dmemu;
    switch (op) {
#define OPNAME(x)                                                                                  \
    case OP_##x:                                                                                   \
        return #x;
        OPNAME(INIT_SERVICE) OPNAME(CREATE_SESSION) OPNAME(DESTROY_SESSION) OPNAME(GETALL_SESSIONS)
        OPNAME(QUERY_SESSION) OPNAME(GET_EVENTS) OPNAME(RESPOND_EVENT) OPNAME(GETALL_TOKENS)
        OPNAME(FIND_EVENTMSG) OPNAME(CREATE_USEREVENT) OPNAME(SEND_MSG) OPNAME(SET_DISP)
        OPNAME(GETALL_DISP) OPNAME(SET_EVENTLIST) OPNAME(GET_EVENTLIST)
        OPNAME(SET_RETURN_ON_DESTROY) OPNAME(GET_CONFIG_EVENTS) OPNAME(GET_CONFIG)
        OPNAME(SET_DMATTR) OPNAME(GET_DMATTR) OPNAME(REMOVE_DMATTR) OPNAME(GETALL_DMATTR)
        OPNAME(GET_FILEATTR) OPNAME(SET_FILEATTR) OPNAME(READ_INVIS) OPNAME(WRITE_INVIS)
        OPNAME(SYNC_BY_HANDLE) OPNAME(PROBE_HOLE) OPNAME(PUNCH_HOLE) OPNAME(GET_ALLOCINFO)
        OPNAME(REQUEST_RIGHT) OPNAME(RELEASE_RIGHT) OPNAME(QUERY_RIGHT) OPNAME(SET_REGION)
        OPNAME(GET_REGION) OPNAME(HANDLE_TO_PATH) OPNAME(FS_KNOWN) OPNAME(INVIS_FD)
        OPNAME(LEASE) OPNAME(MAKE_STUB) OPNAME(USEREVENT_RIGHT) OPNAME(SET_DMATTR_RESPOND)
        OPNAME(GETALL_DMATTR_MANY) OPNAME(MAKE_STUB_RECORDS_MANY) OPNAME(USEREVENT_RIGHT_MANY)
        OPNAME(MAKE_STUB_PUNCH_MANY)
        OPNAME(SET_DMATTR_RESPOND_MANY)
#undef OPNAME
    default:
        return nullptr;
    }
}

// One run of vudmigrate over the operand, timed, with the CPU of the
// command, the peer and the broker, the transactions it took, and the
// requests the broker served and the syncs of its store and journal
// meanwhile.
struct Run {
    double wall = 0, command = 0, peer = 0, broker = 0;
    // Where the wall time went off the processors: vudmigrate's main
    // thread's run and run-queue time (its whole life), the run-queue time
    // of the broker's and the peer's threads, the time the broker spent in
    // the syncs of its store and journal, and the time its requests waited
    // for them before their answers.
    SchedTimes commandSched;
    // (The peer's session thread ends with its connection, its run-queue
    // time with it: the peer's share is its CPU alone.)
    double brokerQueued = 0, brokerSync = 0, brokerDurableWait = 0;
    size_t transactions = 0;
    uint64_t requests = 0, syncs = 0;
    // The requests by operation.
    std::vector<uint64_t> byOp;
    // False when the broker's dump did not come back before or after.
    bool counted = false;
    int rc = 0;
};

Run migrate(vudtest::MigrateNode &node, const std::string &operand, std::string *out) {
    Run r;
    rusage self0{}, children0{}, self1{}, children1{};
    getrusage(RUSAGE_SELF, &self0);
    getrusage(RUSAGE_CHILDREN, &children0);
    double broker0 = cpuOfPid(node.brokerPid);
    SchedTimes brokerSched0 = schedOf(node.brokerPid, 0);
    size_t txns0 = node.txn->transactions().size();
    std::string dump0 = dmemu_dump();
    // Waited for without polling, so that the CPU of this process is the
    // peer's alone.
    std::string path = node.cfg + "/vudmigrate.out";
    r.wall = best([&] {
        pid_t pid = node.startCommand("vudmigrate", {operand}, path);
        int st = 0;
        pid_t got = -1;
        // Its end waited for first without reaping it: its main thread's
        // times are read from /proc before it goes.
        siginfo_t info{};
        while (pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        if (pid > 0)
            r.commandSched = schedOf(pid, pid);
        while (pid > 0 && (got = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
        }
        r.rc = got != pid ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    }, 1);
    if (out != nullptr)
        *out = vudtest::recalldReadFile(path);
    getrusage(RUSAGE_SELF, &self1);
    getrusage(RUSAGE_CHILDREN, &children1);
    r.command = cpuOf(children1) - cpuOf(children0);
    r.peer = cpuOf(self1) - cpuOf(self0);
    r.broker = cpuOfPid(node.brokerPid) - broker0;
    r.brokerQueued = schedOf(node.brokerPid, 0).queued - brokerSched0.queued;
    r.transactions = node.txn->transactions().size() - txns0;
    std::string dump1 = dmemu_dump();
    r.counted = !dump0.empty() && !dump1.empty();
    if (r.counted) {
        r.requests = dumpCount(dump1, "requests") - dumpCount(dump0, "requests");
        r.syncs = dumpCount(dump1, "syncs") - dumpCount(dump0, "syncs");
        r.brokerSync =
            double(dumpCount(dump1, "syncNanos") - dumpCount(dump0, "syncNanos")) / 1e9;
        r.brokerDurableWait =
            double(dumpCount(dump1, "durableWaitNanos") - dumpCount(dump0, "durableWaitNanos")) /
            1e9;
        std::vector<uint64_t> a = dumpByOp(dump0), b = dumpByOp(dump1);
        r.byOp.assign(a.size(), 0);
        for (size_t op = 0; op < a.size(); ++op)
            r.byOp[op] = b[op] - a[op];
    }
    return r;
}

// The files the broker keeps records of, as its dump lists them; -1 without
// a dump.
long brokerFiles() {
    std::string dump = dmemu_dump();
    if (dump.empty())
        return -1;
    long n = 0;
    for (size_t at = 0; (at = dump.find("\"ino\":", at)) != std::string::npos; ++at)
        ++n;
    return n;
}

// Where a file's wall time went, in ms a file.  vudmigrate works on one
// file at a time on its main thread, so its wall time is that thread's run,
// its run-queue wait and the time it slept: on the broker's answers, the
// peer's, its own I/O.  Of the sleep, the broker's share is its requests'
// waits for the syncs of its store (measured by the broker) and its
// processor time (its CPU and run-queue wait, made while vudmigrate waited
// for it); the peer's is its CPU (it works only while vudmigrate waits for
// it).  What is left is no process's work: the
// wake-ups between the three (a cross-processor wake-up is some 60 us) and
// the disk, and the main thread's waits for vudmigrate's children (the OS
// description's program, the cluster command), whose processor time is
// shown beside it (some of it runs while the main thread works), with what
// is left over each time the main thread went on a processor again.
void offProcessor(const Run &r, int files) {
    if (!r.commandSched.ok)
        return;
    auto ms = [&](double s) { return 1000 * s / files; };
    double run = r.commandSched.run, queued = r.commandSched.queued;
    double slept = r.wall - run - queued;
    double brokerBusy = r.broker + r.brokerQueued;
    double rest = slept - r.brokerDurableWait - brokerBusy - r.peer;
    printf("  a file off the processors: vudmigrate's main thread ran %.2f ms, waited for a "
           "processor %.2f ms and slept %.2f ms; of the sleep: the broker's syncs %.2f ms (its "
           "requests waited %.2f ms for them), the broker's CPU %.2f ms + run-queue wait %.2f ms, "
           "the peer's CPU %.2f ms, left (wake-ups, the disk, "
           "vudmigrate's other threads) %.2f ms\n",
           ms(run), ms(queued), ms(slept), ms(r.brokerSync), ms(r.brokerDurableWait),
           ms(r.broker), ms(r.brokerQueued), ms(r.peer), ms(rest));
    double others = std::max(0.0, r.command - run);
    double wakeups = double(r.commandSched.slices) / files;
    printf("  beside it: vudmigrate's other threads and its children used %.2f ms of CPU (part "
           "of it while the main thread ran); the main thread went on a processor %.1f times a "
           "file, %.0f us of what is left each\n",
           ms(others), wakeups, wakeups > 0 ? 1000 * ms(rest) / wakeups : 0.0);
}

// files: the number of files migrated, 0 for no time a file.
void whereTheTimeWent(const Run &r, int files) {
    char each[64] = "", work[256] = "";
    if (!r.counted) {
        snprintf(work, sizeof work, "; the broker's counts did not come back");
    } else if (files > 0) {
        snprintf(each, sizeof each, " (%.2f ms a file)", 1000 * r.wall / files);
        snprintf(work, sizeof work,
                 "; a file: %.1f broker requests, %.2f syncs of its store and journal, CPU "
                 "vudmigrate %.2f ms, test peer %.3f ms, broker %.2f ms (%.0f us a request)",
                 double(r.requests) / files, double(r.syncs) / files, 1000 * r.command / files,
                 1000 * r.peer / files, 1000 * r.broker / files,
                 r.requests > 0 ? 1e6 * r.broker / double(r.requests) : 0.0);
    } else {
        snprintf(work, sizeof work, "; %llu broker requests, %llu syncs of its store and journal",
                 (unsigned long long)r.requests, (unsigned long long)r.syncs);
    }
    printf("  wall %.2f s%s; CPU: vudmigrate %.2f s, test peer %.2f s, DMAPI broker %.2f s; "
           "%zu server transactions%s\n",
           r.wall, each, r.command, r.peer, r.broker, r.transactions, work);
    if (files > 0 && r.counted) {
        // Which requests they were, the most frequent first.
        std::vector<std::pair<uint64_t, uint32_t>> ops;
        for (uint32_t op = 0; op < r.byOp.size(); ++op)
            if (r.byOp[op] * 100 >= uint64_t(files)) // those of the run itself left out
                ops.push_back({r.byOp[op], op});
        std::sort(ops.rbegin(), ops.rend());
        std::string line = "  requests a file:";
        for (auto &[n, op] : ops) {
            char part[64];
            const char *name = opName(op);
            snprintf(part, sizeof part, " %s %.2f", name ? name : std::to_string(op).c_str(),
                     double(n) / files);
            line += part;
        }
        printf("%s\n", line.c_str());
        offProcessor(r, files);
    }
    fflush(stdout);
}

// Files of the directory in the given state.
int countState(vudtest::MigrateNode &node, const std::string &dir, int n, int state) {
    int count = 0;
    for (int i = 0; i < n; ++i)
        count += node.state(dir + "/f" + std::to_string(i)) == state;
    return count;
}

// Writes the n small files f0 ... into dir (made first), and their paths
// into list when given.
bool writeSmallSet(const std::string &dir, const std::vector<char> &block, int n,
                   std::ofstream *list) {
    bool ok = mkdir(dir.c_str(), 0755) == 0;
    for (int i = 0; ok && i < n; ++i) {
        std::vector<char> b(block.begin() + (i % 1000), block.begin() + (i % 1000) + kSmallSize);
        std::string name = dir + "/f" + std::to_string(i);
        ok = writeFile(name, b, kSmallSize);
        if (list != nullptr)
            *list << name << '\n';
    }
    return ok;
}

// A plain copy of the n files of from into the new directory to: read and
// written a file at a time, the file system synced once every 100 files and
// at the end.
bool copySynced(const std::string &from, const std::string &to, int n) {
    if (mkdir(to.c_str(), 0755) != 0)
        return false;
    std::vector<char> buf(kSmallSize);
    bool ok = true;
    for (int i = 0; ok && i < n; ++i) {
        std::string name = "/f" + std::to_string(i);
        int in = open((from + name).c_str(), O_RDONLY);
        int out = open((to + name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t r = 0;
        ok = in >= 0 && out >= 0;
        while (ok && (r = read(in, buf.data(), buf.size())) > 0)
            ok = writeAll(out, buf.data(), size_t(r));
        ok = ok && r == 0;
        if (ok && ((i + 1) % 100 == 0 || i + 1 == n))
            ok = syncfs(out) == 0;
        if (in >= 0)
            close(in);
        if (out >= 0 && close(out) != 0)
            ok = false;
    }
    return ok;
}

// The floor of a migration of the n small files: what none can skip, with
// the broker requests of the goal.  For each file its data read,
// roundTrips blocking round trips to another process (the goal's four
// requests a file, over a seqpacket socket as the broker's), and its copy in to
// (made by copySynced) punched; the file system synced once every 100
// files, as the copy it is set against, for the records of a batch made
// durable before their punches.  With journal (a path in the managed file
// system, where the broker keeps its store), a page written into that file
// and synced (fdatasync) before each punch instead: the floor of a
// migration whose every file is a server transaction of its own and whose
// every stub step is made durable before its punch, one file after the
// other.  With roundTrips 0, the work of the files alone, which no
// migration can skip whatever its requests.  False when a step fails.
bool migrationFloor(const std::string &from, const std::string &to, int n,
                    const std::string &journal = "", int roundTrips = 4) {
    // The journal's pages are written and synced once before, so that each
    // file's sync writes a page in place (no size of the file to commit
    // with it), as a write-ahead log that starts over does.
    const int kJournalPages = 256;
    std::vector<char> page(kSmallSize, 'j');
    int log = -1;
    if (!journal.empty()) {
        log = open(journal.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        bool made = log >= 0;
        for (int i = 0; made && i < kJournalPages; ++i)
            made = pwrite(log, page.data(), page.size(), off_t(kSmallSize) * i) ==
                   ssize_t(page.size());
        if (!made || fdatasync(log) != 0) {
            if (log >= 0)
                close(log);
            return false;
        }
    }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
        return false;
    pid_t echo = fork();
    if (echo == 0) {
        close(sv[0]);
        char b[256];
        ssize_t r;
        while ((r = read(sv[1], b, sizeof b)) > 0)
            if (write(sv[1], b, size_t(r)) != r)
                break;
        _exit(0);
    }
    close(sv[1]);
    std::vector<char> buf(kSmallSize);
    bool ok = echo > 0;
    for (int i = 0; ok && i < n; ++i) {
        std::string name = "/f" + std::to_string(i);
        int in = open((from + name).c_str(), O_RDONLY);
        ok = in >= 0 && read(in, buf.data(), buf.size()) == ssize_t(kSmallSize);
        if (in >= 0)
            close(in);
        char msg[64] = {};
        for (int k = 0; ok && k < roundTrips; ++k)
            ok = write(sv[0], msg, sizeof msg) == ssize_t(sizeof msg) &&
                 read(sv[0], msg, sizeof msg) == ssize_t(sizeof msg);
        if (ok && log >= 0)
            ok = pwrite(log, page.data(), page.size(), off_t(kSmallSize) * (i % kJournalPages)) ==
                     ssize_t(page.size()) &&
                 fdatasync(log) == 0;
        int out = ok ? open((to + name).c_str(), O_WRONLY) : -1;
        ok = out >= 0 &&
             fallocate(out, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(kSmallSize)) == 0;
        if (ok && log < 0 && ((i + 1) % 100 == 0 || i + 1 == n))
            ok = syncfs(out) == 0;
        if (out >= 0)
            close(out);
    }
    close(sv[0]);
    if (echo > 0)
        waitpid(echo, nullptr, 0);
    if (log >= 0) {
        close(log);
        unlink(journal.c_str());
    }
    return ok;
}

// VUD_BENCH_MIGRATE_WRAP: a tracer or profiler (words apart by spaces, a
// %s in a word standing for "vudmigrate" or "broker") that runs
// vudmigrate and is attached to the broker (its words and "-p <pid>") for
// the pattern migration of the first round, e.g. "strace -f -c -o
// /tmp/%s.txt" or "perf record -g --call-graph dwarf -o /tmp/%s.data".
std::vector<std::string> wrapperFor(const char *who) {
    std::vector<std::string> words;
    const char *spec = getenv("VUD_BENCH_MIGRATE_WRAP");
    std::istringstream in(spec != nullptr ? spec : "");
    for (std::string w; in >> w;) {
        size_t at = w.find("%s");
        if (at != std::string::npos)
            w.replace(at, 2, who);
        words.push_back(w);
    }
    // The command runs the program by its path, with the node's environment.
    if (!words.empty() && words[0].find('/') == std::string::npos) {
        std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
        for (std::string d; std::getline(path, d, ':');)
            if (access((d + "/" + words[0]).c_str(), X_OK) == 0) {
                words[0] = d + "/" + words[0];
                break;
            }
    }
    return words;
}

// VUD_BENCH_MIGRATE_WRAP_RUN=grouped puts the wrapper around the grouped
// migration of the first round instead, =big around its 1 GiB migration,
// =filelist around its migration of the small files by a file list.
bool wrapTheRun(const char *name) {
    const char *which = getenv("VUD_BENCH_MIGRATE_WRAP_RUN");
    return which != nullptr && strcmp(which, name) == 0;
}

// Starts the wrapper attached to the broker; its pid, or -1.
pid_t attachToBroker(int brokerPid) {
    std::vector<std::string> words = wrapperFor("broker");
    if (words.empty() || brokerPid <= 0)
        return -1;
    words.insert(words.end(), {"-p", std::to_string(brokerPid)});
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> a;
        for (std::string &w : words)
            a.push_back(w.data());
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    sleep(1); // until it is attached
    return pid;
}

void detachFromBroker(pid_t tracer) {
    if (tracer <= 0)
        return;
    kill(tracer, SIGINT);
    while (waitpid(tracer, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Seconds of one run of fn.
double secondsOf(const std::function<void()> &fn) { return best(fn, 1); }

// The run of the median wall time (of an odd number of runs).
Run medianRun(std::vector<Run> runs) {
    std::sort(runs.begin(), runs.end(), [](const Run &a, const Run &b) { return a.wall < b.wall; });
    return runs[runs.size() / 2];
}

std::vector<double> wallsOf(const std::vector<Run> &runs) {
    std::vector<double> walls;
    for (const Run &r : runs)
        walls.push_back(r.wall);
    return walls;
}

// The user options of the node as it wrote them, and the grouping of the
// transaction list when grouped.
void writeOptions(vudtest::MigrateNode &node, const std::string &options, bool grouped) {
    std::ofstream(node.cfg + "/vud.opt", std::ios::trunc)
        << options << (grouped ? "HSMGROUPEDMIGRATE YES\n" : "");
}

int inner(const std::string &dir, int ready) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        skipped(kName, "no private mount namespace");
        return 0;
    }
    if (!coverNodeDirs(kName))
        return 0;
    // The mounts are made: the node's directories outside may go.
    if (write(ready, "r", 1) != 1)
        return 0;
    close(ready);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    vudtest::MigrateNode node;
    node.traceFlags.clear();
    node.commandTrace = false;
    std::string why;
    bool skip = false;
    mkdir((dir + "/node").c_str(), 0755);
    if (!node.setUp(dir + "/node", "4G", &why, &skip)) {
        skipped(kName, why.c_str());
        return 0;
    }
    node.peer.setRecordBytes(false);
    // The peer answers a verb in several writes; with Nagle's rule on its
    // sessions every such answer would wait for the client's delayed
    // acknowledgement (some 40 ms: the sign-on pays three, 0.45 ms a file
    // of 300), a cost of the test peer and not of the client, so its
    // sessions send at once as a server writing each answer whole does.
    node.peer.setNoDelay(true);
    std::string options = vudtest::recalldReadFile(node.cfg + "/vud.opt");
    std::vector<char> block(kMiB);
    for (size_t i = 0; i < block.size(); i++)
        block[i] = static_cast<char>('a' + (i * 13 + i / 4096) % 23);
    // The copies read resident files of the same bytes: the sources, never
    // migrated.
    std::string source = node.mnt + "/source", bigSource = node.mnt + "/big-source";
    if (!writeSmallSet(source, block, kSmallFiles, nullptr) ||
        !writeFile(bigSource, block, kBigSize)) {
        skipped(kName, "cannot write the files in the image");
        return 0;
    }
    // Where the peer keeps its objects: the cp copies go beside them.
    std::string store = node.base + "/objects";
    // Every migration starts with the broker keeping records of these files
    // alone: its dump (which the counts of requests and syncs come from)
    // lists them all in one reply.
    long recorded = brokerFiles();
    std::vector<Run> pattern, named, grouped, whole;
    std::vector<double> copyTimes, floorTimes, workFloorTimes, syncedFloorTimes, cpSmallTimes, cpBigTimes,
        cpBigCopyTimes, cpBigSyncTimes;
    bool failed = false;
    std::string report;
    // A migrated set goes once its stubs are counted, outside the times, and
    // the broker drops their records (it hears of each inode's end) before
    // the next step.
    auto clear = [&](const std::string &path) {
        if (std::system(("rm -rf '" + path + "'").c_str()) != 0 && report.empty())
            report = std::string(kName) + " cannot remove " + path + "\n";
        sync();
        long left = brokerFiles();
        for (int i = 0; i < 600 && left > recorded; ++i) {
            usleep(50000);
            left = brokerFiles();
        }
        if (left > recorded)
            printf("  after %s went the broker keeps records of %ld files, %ld before\n",
                   path.c_str(), left, recorded);
    };
    for (int round = 0; round < kRounds && !failed && report.empty(); ++round) {
        // Each round migrates sets of its own, written now and synced,
        // outside the times.
        std::string tag = "-" + std::to_string(round);
        std::string small = node.mnt + "/small" + tag, listed = node.mnt + "/listed" + tag,
                    many = node.mnt + "/grouped" + tag, big = node.mnt + "/big" + tag;
        std::string fileList = dir + "/file-list" + tag;
        std::ofstream list(fileList, std::ios::trunc);
        bool ok = writeSmallSet(small, block, kSmallFiles, nullptr) &&
                  writeSmallSet(listed, block, kSmallFiles, &list) &&
                  writeSmallSet(many, block, kSmallFiles, nullptr);
        list.close();
        ok = ok && !list.fail() && mkdir(big.c_str(), 0755) == 0 &&
             writeFile(big + "/f0", block, kBigSize);
        if (!ok) {
            skipped(kName, "cannot write the files in the image");
            return 0;
        }
        sync();
        std::string out, listedOut, groupedOut, bigOut;
        // Ours and the copies by turns.
        const bool wrapGrouped = wrapTheRun("grouped"), wrapBig = wrapTheRun("big"),
                   wrapListed = wrapTheRun("filelist");
        const bool wrapPattern = !wrapGrouped && !wrapBig && !wrapListed;
        if (round == 0 && wrapPattern)
            node.wrapper = wrapperFor("vudmigrate");
        pid_t tracer = round == 0 && wrapPattern ? attachToBroker(node.brokerPid) : -1;
        pattern.push_back(migrate(node, small + "/*", &out));
        detachFromBroker(tracer);
        node.wrapper.clear();
        int smallStubs = countState(node, small, kSmallFiles, DMI_MIG_MIGRATED);
        clear(small);
        std::string copyDir = node.mnt + "/copy" + tag;
        copyTimes.push_back(secondsOf([&] {
            if (!copySynced(source, copyDir, kSmallFiles))
                failed = true;
        }));
        // Each floor punches resident files of its own, copied outside its
        // time: a punch of a hole already punched frees nothing.
        auto floorOf = [&](std::vector<double> &times, const std::string &suffix,
                           const std::string &journal, int roundTrips) {
            std::string punched = copyDir + suffix;
            if (!copySynced(source, punched, kSmallFiles)) {
                failed = true;
                return;
            }
            times.push_back(secondsOf([&] {
                if (!migrationFloor(source, punched, kSmallFiles, journal, roundTrips))
                    failed = true;
            }));
            clear(punched);
        };
        floorOf(floorTimes, "-floor", "", 4);
        floorOf(workFloorTimes, "-work", "", 0);
        floorOf(syncedFloorTimes, "-synced", node.mnt + "/floor-journal", 4);
        if (round == 0 && wrapListed)
            node.wrapper = wrapperFor("vudmigrate");
        tracer = round == 0 && wrapListed ? attachToBroker(node.brokerPid) : -1;
        named.push_back(migrate(node, "-filelist=" + fileList, &listedOut));
        detachFromBroker(tracer);
        node.wrapper.clear();
        int listedStubs = countState(node, listed, kSmallFiles, DMI_MIG_MIGRATED);
        clear(listed);
        std::string cpSmallDir = store + "/cp-small" + tag;
        std::string cpSmall = "cp -r '" + source + "' '" + cpSmallDir + "'";
        cpSmallTimes.push_back(secondsOf([&] {
            if (std::system(cpSmall.c_str()) != 0)
                failed = true;
        }));
        // The grouping of the transaction list, asked for in the user options.
        writeOptions(node, options, true);
        if (round == 0 && wrapGrouped)
            node.wrapper = wrapperFor("vudmigrate");
        tracer = round == 0 && wrapGrouped ? attachToBroker(node.brokerPid) : -1;
        grouped.push_back(migrate(node, many + "/*", &groupedOut));
        detachFromBroker(tracer);
        node.wrapper.clear();
        writeOptions(node, options, false);
        int groupedStubs = countState(node, many, kSmallFiles, DMI_MIG_MIGRATED);
        clear(many);
        // Each side of the 1 GiB row starts with no dirty pages on the
        // disk (sync), so that neither pays for the writeback of what went
        // before it: the peer's object of this migration, the copy of cp.
        sync();
        if (round == 0 && wrapBig)
            node.wrapper = wrapperFor("vudmigrate");
        tracer = round == 0 && wrapBig ? attachToBroker(node.brokerPid) : -1;
        whole.push_back(migrate(node, big + "/f0", &bigOut));
        detachFromBroker(tracer);
        node.wrapper.clear();
        bool bigStub = node.state(big + "/f0") == DMI_MIG_MIGRATED;
        clear(big);
        // The copy of the last round goes first: the disk holds one.
        std::string cpBigPath = store + "/cp-big";
        unlink(cpBigPath.c_str());
        sync();
        // cp's time is its copy and the sync of the copy together, timed
        // apart too: the sync is the disk's writeback of the whole GiB.
        std::string cpBig = "cp '" + bigSource + "' '" + cpBigPath + "'";
        std::string cpBigSync = "sync -f '" + cpBigPath + "'";
        double copied = 0;
        cpBigTimes.push_back(secondsOf([&] {
            copied = secondsOf([&] {
                if (std::system(cpBig.c_str()) != 0)
                    failed = true;
            });
            if (std::system(cpBigSync.c_str()) != 0)
                failed = true;
        }));
        cpBigCopyTimes.push_back(copied);
        cpBigSyncTimes.push_back(cpBigTimes.back() - copied);
        clear(copyDir);
        clear(cpSmallDir);
        const Run &one = pattern.back(), &list1 = named.back(), &grp = grouped.back(),
                  &big1 = whole.back();
        if (one.rc != 0 || smallStubs != kSmallFiles || list1.rc != 0 ||
            listedStubs != kSmallFiles || grp.rc != 0 || groupedStubs != kSmallFiles ||
            big1.rc != 0 || !bigStub) {
            char head[512];
            snprintf(head, sizeof head,
                     "%-34s failed in round %d: small files exit %d, %d of %d stubs; file list "
                     "exit %d, %d stubs; grouped exit %d, %d stubs; 1 GiB exit %d, %s\n",
                     kName, round + 1, one.rc, smallStubs, kSmallFiles, list1.rc, listedStubs,
                     grp.rc, groupedStubs, big1.rc, bigStub ? "a stub" : "not a stub");
            report = head + out.substr(0, 2000) + "\n" + listedOut.substr(0, 2000) + "\n" +
                     groupedOut.substr(0, 2000) + "\n" + bigOut.substr(0, 2000) + "\n";
        }
    }
    unlink((store + "/cp-big").c_str());
    if (failed) {
        skipped(kName, "a copy failed");
        return 0;
    }
    if (!report.empty()) {
        fputs(report.c_str(), stdout);
        fflush(stdout);
        return 0;
    }
    Timing copy = timingOf(copyTimes), cpSmall = timingOf(cpSmallTimes);
    double smallBytes = double(kSmallFiles) * double(kSmallSize);
    std::string smallRow = "vudmigrate of " + std::to_string(kSmallFiles) +
                           (kSmallFiles == 1 ? " file of 4 KiB" : " files of 4 KiB");
    const char kCopy[] = "copy, a syncfs per 100 files";
    rowGoal(smallRow.c_str(), kCopy, PairTiming{timingOf(wallsOf(pattern)), copy}, smallBytes,
            0.5);
    Timing floor = timingOf(floorTimes);
    printf("  the copy into the managed file system: %.3f ms a file (median)\n",
           1000 * copy.median / kSmallFiles);
    printf("  the floor (a read, 4 round trips to another process, a punch a file, a syncfs per "
           "100 files): %.3f ms a file (median, %.3f..%.3f), %.2fx the copy's time; the goal "
           "(0.5x) allows %.3f ms a file\n",
           1000 * floor.median / kSmallFiles, 1000 * floor.fastest / kSmallFiles,
           1000 * floor.slowest / kSmallFiles, copy.median > 0 ? floor.median / copy.median : 0,
           2000 * copy.median / kSmallFiles);
    Timing workFloor = timingOf(workFloorTimes);
    printf("  the files' own work in it (a read, a punch a file, a syncfs per 100 files; no round "
           "trip): %.3f ms a file (median, %.3f..%.3f)\n",
           1000 * workFloor.median / kSmallFiles, 1000 * workFloor.fastest / kSmallFiles,
           1000 * workFloor.slowest / kSmallFiles);
    Timing syncedFloor = timingOf(syncedFloorTimes);
    printf("  the same floor with a sync a file instead (a page of a file in the managed file "
           "system written and synced before each punch: one server transaction and one "
           "durable stub step a file, one file after the other): %.3f ms a file (median, "
           "%.3f..%.3f)\n",
           1000 * syncedFloor.median / kSmallFiles, 1000 * syncedFloor.fastest / kSmallFiles,
           1000 * syncedFloor.slowest / kSmallFiles);
    whereTheTimeWent(medianRun(pattern), kSmallFiles);
    rowPair("  the same", "cp -r into the store", PairTiming{timingOf(wallsOf(pattern)), cpSmall},
            smallBytes);
    rowGoal("the same, named in a file list", kCopy, PairTiming{timingOf(wallsOf(named)), copy},
            smallBytes, 0.5);
    whereTheTimeWent(medianRun(named), kSmallFiles);
    rowGoal("the same, HSMGROUPEDMIGRATE YES", kCopy, PairTiming{timingOf(wallsOf(grouped)), copy},
            smallBytes, 0.5);
    whereTheTimeWent(medianRun(grouped), kSmallFiles);
    rowGoal("vudmigrate of a 1 GiB file", "cp into the store",
            PairTiming{timingOf(wallsOf(whole)), timingOf(cpBigTimes)}, double(kBigSize), 0.9);
    Timing cpCopy = timingOf(cpBigCopyTimes), cpSync = timingOf(cpBigSyncTimes);
    printf("  each side after a sync; cp's time is its copy %.2f s (median, %.2f..%.2f) and the "
           "sync of the copy %.2f s (median, %.2f..%.2f)\n",
           cpCopy.median, cpCopy.fastest, cpCopy.slowest, cpSync.median, cpSync.fastest,
           cpSync.slowest);
    whereTheTimeWent(medianRun(whole), 0);
    return 0;
}

} // namespace

namespace vudbench {

void benchMigrate() {
    if (const char *n = getenv("VUD_BENCH_MIGRATE_FILES")) {
        char *end = nullptr;
        long v = strtol(n, &end, 10);
        if (end == n || *end != '\0' || v < 1 || v > kMaxSmallFiles) {
            skipped(kName, "VUD_BENCH_MIGRATE_FILES is not a count from 1 to 2500");
            return;
        }
        kSmallFiles = static_cast<int>(v);
    }
    if (geteuid() != 0) {
        skipped(kName, "needs root (loop mounts, the broker, a private mount namespace)");
        return;
    }
    // The image's files, their copies by cp and the peer's objects of three
    // rounds: some 7 GiB of /var/tmp.  A run that filled the disk would
    // measure the full disk (and fail what else runs on the machine).
    struct statvfs vfs {};
    if (statvfs("/var/tmp", &vfs) != 0 ||
        double(vfs.f_bavail) * double(vfs.f_frsize) < 8.0 * 1024 * 1024 * 1024) {
        skipped(kName, "less than 8 GiB free in /var/tmp");
        return;
    }
    char tmpl[] = "/var/tmp/vud-migrate-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no temporary directory");
        return;
    }
    vudtest::MadeDirs made({"/etc/pelk/Tarnwell", "/usr/opk/vrexfs"});
    int p[2];
    if (pipe(p) != 0) {
        skipped(kName, "no pipe");
        return;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // The lock of the directories stays the parent's alone.
        close(made.lockFd);
        close(p[0]);
        _exit(inner(tmpl, p[1]));
    }
    close(p[1]);
    // The shared lock stays until the child ends: a removal of the
    // directories by another test's teardown (which skips them while the
    // lock is shared) would detach the child's mounts over them, since a
    // mount goes with its directory removed in another namespace.
    char c = 0;
    if (read(p[0], &c, 1) != 1)
        c = 0;
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    std::string rm = std::string("rm -rf '") + tmpl + "'";
    if (std::system(rm.c_str()) != 0)
        printf("%-34s could not remove %s\n", kName, tmpl);
}

} // namespace vudbench
