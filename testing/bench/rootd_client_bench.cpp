// A user that is not root reads 256 MiB invisibly through the root daemon
// (the user facade's readInvis, 2 MiB read-ahead) against root's
// `dd bs=2M` of the same file, rounds interleaved, medians and spreads.
// Beside them the floor of any reader on the far side of a socket: the
// same bytes sent from the file over a Unix stream socket (sendfile, as
// the daemon sends them) and received into a buffer, with no check, no
// RPC and no daemon; and the same over loopback TCP, the road of a client
// that finds no read socket.  The daemon, its
// port mapper and the DMAPI broker run in a private network and mount
// namespace that the benchmark makes by running itself again under
// unshare.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/dmapi/rdm_wrappers.h"
#include "hsm/dmapi/xdsmapi.h"
#include "testing/bench/bench.h"
#include "testing/build_paths.h"
#include "testing/test_user.h"

namespace {

using namespace vudbench;

const char kName[] = "readInvis 256 MiB, non-root";
const char kInnerVar[] = "VUD_ROOTD_BENCH_INNER";
constexpr size_t kFileSize = 256u << 20;
constexpr size_t kChunk = 2u << 20;
// Timed rounds of each read, taken in turn.
constexpr int kRounds = 9;
// The goal: the non-root read at least this fraction of dd's speed.
constexpr double kGoal = 0.5;

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string &e : env)
            putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> a;
        for (const std::string &s : argv)
            a.push_back(const_cast<char *>(s.c_str()));
        a.push_back(nullptr);
        execvp(a[0], a.data());
        _exit(127);
    }
    return pid;
}

bool waitFor(const char *path, int ms) {
    for (int i = 0; i < ms / 10 && access(path, F_OK) != 0; ++i)
        usleep(10000);
    return access(path, F_OK) == 0;
}

double seconds(const std::chrono::steady_clock::time_point &t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The bytes of the file: the same 2 MiB block again and again.
std::vector<char> patternBlock() {
    std::vector<char> block(kChunk);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = (char)(i * 31);
    return block;
}

// One read of the whole file through the facade in 2 MiB steps: seconds, or
// -1 on a failure or on bytes other than the file's (when check is set).
double readOnce(XDSMAPI *f, dm_sessid_t sid, const xdsm_handle_t &h, bool check) {
    auto ra = std::make_unique<rdmReadAhead_t>();
    std::vector<char> buf(kChunk);
    std::vector<char> want = check ? patternBlock() : std::vector<char>();
    size_t total = 0;
    auto t0 = std::chrono::steady_clock::now();
    dm_off_t off = 0;
    while (true) {
        int n = f->readInvis(sid, h, DM_NO_TOKEN, off, ra.get(), kChunk, buf.data());
        if (n <= 0) {
            if (n == 0 && total == kFileSize)
                return seconds(t0);
            fprintf(stderr, "rootdclient: read stopped at %zu, errno %d\n", total, errno);
            return -1;
        }
        if (check && ((size_t)n != kChunk || memcmp(buf.data(), want.data(), kChunk) != 0)) {
            fprintf(stderr, "rootdclient: the bytes at %zu differ\n", total);
            return -1;
        }
        total += (size_t)n;
        if ((size_t)n == kChunk)
            off += n;
    }
}

// The user's reader: a child that has become the user, with a session
// and the file's handle; each byte on its command pipe is one timed round,
// answered by the round's seconds (-1 on a failure).  The first round checks
// the bytes and is not timed.
struct UserReader {
    pid_t pid = -1;
    int command = -1, answer = -1;

    bool start(const std::string &path, uid_t uid, gid_t gid) {
        int cmd[2], ans[2];
        if (pipe(cmd) != 0 || pipe(ans) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(cmd[1]);
            close(ans[0]);
            double ready = -1;
            XDSMAPI *f = nullptr;
            dm_sessid_t sid = 0;
            xdsm_handle_t h;
            handleInit(&h);
            if (vudtest::becomeUser(uid, gid)) {
                f = XDSMAPI::getXDSMAPI();
                sid = f->initService() == 1 ? f->createSession(0, "rootdbench", 0) : 0;
                if (sid != 0 && handleSetWithPath(&h, path.c_str()) == 1)
                    ready = readOnce(f, sid, h, true);
                else
                    fprintf(stderr, "rootdclient: no session or handle, errno %d\n", errno);
            }
            if (write(ans[1], &ready, sizeof ready) != (ssize_t)sizeof ready || ready <= 0)
                _exit(1);
            char c;
            while (read(cmd[0], &c, 1) == 1) {
                double t = readOnce(f, sid, h, false);
                if (write(ans[1], &t, sizeof t) != (ssize_t)sizeof t)
                    break;
            }
            f->destroySession(sid, 0);
            _exit(0);
        }
        close(cmd[0]);
        close(ans[1]);
        command = cmd[1];
        answer = ans[0];
        return pid > 0 && receive() > 0;
    }

    double receive() {
        double t = -1;
        if (read(answer, &t, sizeof t) != (ssize_t)sizeof t)
            return -1;
        return t;
    }

    double round() {
        char c = 1;
        if (write(command, &c, 1) != 1)
            return -1;
        return receive();
    }

    ~UserReader() {
        if (command >= 0)
            close(command);
        if (answer >= 0)
            close(answer);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// One dd of the file by root: seconds, or -1.
double ddRead(const std::string &path) {
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = spawn({"dd", "if=" + path, "of=/dev/null", "bs=2M"});
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds(t0) : -1;
}

// A connected pair of stream sockets: Unix ones, or loopback TCP.
bool socketPair(bool tcp, int sv[2]) {
    if (!tcp)
        return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0;
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t al = sizeof a;
    sv[0] = sv[1] = -1;
    if (ls >= 0 && bind(ls, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        listen(ls, 1) == 0 && getsockname(ls, reinterpret_cast<sockaddr *>(&a), &al) == 0) {
        sv[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sv[1] >= 0 && connect(sv[1], reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            sv[0] = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (ls >= 0)
        close(ls);
    if (sv[0] < 0 && sv[1] >= 0)
        close(sv[1]);
    return sv[0] >= 0;
}

// A floor: the file sent over a pair of sockets by a child (sendfile, 2 MiB
// at a time) and received into a 2 MiB buffer; seconds, or -1.
double socketFloor(const std::string &path, bool tcp) {
    int sv[2];
    if (!socketPair(tcp, sv))
        return -1;
    int room = 2 * (int)kChunk;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    std::vector<char> buf(kChunk);
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        close(sv[1]);
        int fd = open(path.c_str(), O_RDONLY);
        off_t off = 0;
        while (fd >= 0 && (size_t)off < kFileSize)
            if (sendfile(sv[0], fd, &off, kChunk) <= 0)
                _exit(1);
        _exit(fd >= 0 ? 0 : 1);
    }
    close(sv[0]);
    size_t total = 0;
    while (pid > 0 && total < kFileSize) {
        ssize_t n = recv(sv[1], buf.data(), kChunk, MSG_WAITALL);
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    int status = 1;
    if (pid > 0)
        waitpid(pid, &status, 0);
    double t = seconds(t0);
    close(sv[1]);
    return total == kFileSize && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

// The rounds of the three reads in turn, so that all meet the same load of
// the machine; each round's seconds printed as a line for the outer run.
// false on a failure.
bool readAll(const std::string &path, uid_t uid, gid_t gid) {
    UserReader user;
    if (!user.start(path, uid, gid))
        return false;
    for (int i = 0; i < kRounds; ++i) {
        double u = user.round();
        double d = ddRead(path);
        double f = socketFloor(path, false);
        double t = socketFloor(path, true);
        if (u <= 0 || d <= 0 || f <= 0 || t <= 0)
            return false;
        printf("rootdclient-round %.6f %.6f %.6f %.6f\n", u, d, f, t);
    }
    return true;
}

// In the private namespaces: the services, the file, both reads.
int inner(const std::string &base) {
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (system("ip link set lo up >/dev/null 2>&1") != 0 ||
        mount("none", "/run", "tmpfs", 0, "mode=0755") != 0)
        return 125;
    mkdir("/etc/pelk", 0755);
    mkdir("/etc/pelk/Tarnwell", 0755);
    if (mount("none", "/etc/pelk/Tarnwell", "tmpfs", 0, "mode=0755") != 0)
        return 125;
    if (access("/dev/console", F_OK) == 0)
        mount("/dev/null", "/dev/console", nullptr, MS_BIND, nullptr);
    vudtest::TestUser user("vrbn");
    if (!user.ok())
        return 125;
    std::string cfg = base + "/cfg", fsDir = base + "/fs";
    mkdir(cfg.c_str(), 0755);
    mkdir((cfg + "/EN_US").c_str(), 0755);
    mkdir(fsDir.c_str(), 0755);
    std::string cp = "cp '" + vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat") +
                     "' '" + cfg + "/EN_US/'";
    if (system(cp.c_str()) != 0)
        return 125;
    std::ofstream(cfg + "/vud.sys") << "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n"
                                    << "   GROUPS " << user.name() << "\n";
    std::ofstream(cfg + "/vud.opt") << "";
    std::ofstream(base + "/dmapi.conf") << "socket /run/vuddmapi/broker.sock\nmanaged " << fsDir
                                        << " store=" << fsDir << "/.vuddmapi\n";
    system(("chmod -R a+rX '" + base + "'").c_str());
    pid_t rpcbind = spawn({"rpcbind", "-f", "-w"});
    if (!waitFor("/run/rpcbind.sock", 2000))
        return 125;
    mkdir("/run/vuddmapi", 0700);
    pid_t broker = spawn(
        {vudtest::buildPath("/emulation/dmapi/broker/vuddmapid"), "--config", base + "/dmapi.conf"});
    if (!waitFor("/run/vuddmapi/broker.sock", 3000))
        return 125;
    // The managed file system: a file system of its own.
    if (mount("none", fsDir.c_str(), "tmpfs", 0, "mode=0755") != 0)
        return 125;
    std::string file = fsDir + "/data";
    {
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char> block = patternBlock();
        for (size_t done = 0; fd >= 0 && done < kFileSize; done += block.size())
            if (write(fd, block.data(), block.size()) != (ssize_t)block.size())
                return 125;
        if (fd >= 0)
            close(fd);
    }
    std::vector<std::string> env = {"VUD_DIR=" + cfg, "VUD_CONFIG=" + cfg + "/vud.opt",
                                    "VUD_LOG=" + cfg, "LANG=C"};
    pid_t starter = spawn({vudtest::buildPath("/programs/vudrootd")}, env);
    waitpid(starter, nullptr, 0);
    pid_t daemon = 0;
    for (int i = 0; i < 500 && daemon <= 0; ++i) {
        std::ifstream in("/etc/pelk/Tarnwell/vudrootd.pid");
        in >> daemon;
        if (daemon <= 0)
            usleep(10000);
    }
    usleep(200000);
    bool ran = readAll(file, user.uid(), user.gid());
    if (daemon > 0)
        kill(daemon, SIGKILL);
    kill(broker, SIGTERM);
    kill(rpcbind, SIGTERM);
    while (wait(nullptr) > 0) {
    }
    if (!ran) {
        fprintf(stderr, "rootdclient: daemon %d, a round failed\n", (int)daemon);
        return 3;
    }
    return 0;
}

} // namespace

namespace vudbench {

void benchRootdClient() {
    if (const char *base = getenv(kInnerVar)) {
        fflush(stdout);
        int rc = inner(base);
        fflush(stdout);
        _exit(rc);
    }
    if (geteuid() != 0) {
        skipped(kName, "needs root for the private namespaces and a test user");
        return;
    }
    char tmpl[] = "/tmp/vudrootdbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(kName, strerror(errno));
        return;
    }
    chmod(tmpl, 0755);
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        skipped(kName, "no executable path");
        return;
    }
    exe[n] = '\0';
    std::string cmd = std::string(kInnerVar) + "='" + tmpl +
                      "' unshare --net --mount --propagation private '" + exe + "' rootdclient";
    FILE *p = popen(cmd.c_str(), "r");
    std::vector<double> ours, theirs, floor, tcpFloor;
    char line[512];
    while (p != nullptr && fgets(line, sizeof line, p) != nullptr) {
        double u, d, f, t;
        if (sscanf(line, "rootdclient-round %lf %lf %lf %lf", &u, &d, &f, &t) == 4) {
            ours.push_back(u);
            theirs.push_back(d);
            floor.push_back(f);
            tcpFloor.push_back(t);
        }
    }
    int status = p != nullptr ? pclose(p) : -1;
    system((std::string("rm -rf '") + tmpl + "'").c_str());
    if (ours.size() != (size_t)kRounds || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        skipped(kName, "the daemon or the read did not run");
        return;
    }
    PairTiming t{timingOf(ours), timingOf(theirs)};
    rowGoal(kName, "root's dd bs=2M", t, (double)kFileSize, kGoal);
    PairTiming fl{timingOf(floor), timingOf(theirs)};
    rowPair("floor: sendfile, Unix socket", "root's dd bs=2M", fl, (double)kFileSize);
    PairTiming tf{timingOf(tcpFloor), timingOf(theirs)};
    rowPair("floor: sendfile, loopback TCP", "root's dd bs=2M", tf, (double)kFileSize);
    printf("  non-root readInvis at %.2fx of the Unix socket floor (%d rounds)\n",
           fl.ours.median / t.ours.median, kRounds);
}

} // namespace vudbench
