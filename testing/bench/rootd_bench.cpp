// The root daemon's null call against rpcinfo -t: one client, then eight
// clients at once on one daemon.  Each call of ours is what the clients
// make: a new connection found through the port mapper, the null
// procedure, the connection closed.  The daemon runs with its own port
// mapper and broker in a private network and mount namespace, which this
// benchmark enters by running itself again under unshare (root only).
#define VUD_ROOTD_NO_GTEST
#include "testing/bench/bench.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hsm/rootd/rootd_protocol.h"
#include "testing/rootd_netns.h"

namespace {

using namespace vudbench;
using Clock = std::chrono::steady_clock;

const char kName[] = "vudrootd null call";
constexpr int kCalls = 400;
constexpr int kClients = 8;

int nullCalls(int n) {
    int failed = 0;
    for (int i = 0; i < n; i++) {
        return_t r;
        CLIENT *c = nullptr;
        if (rpcInit(&r, sizeof r, &c) != 0) {
            failed++;
            continue;
        }
        struct timeval tv = {30, 0};
        if (clnt_call(c, NULLPROC,
                      reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr,
                      reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void)), nullptr,
                      tv) != RPC_SUCCESS)
            failed++;
        clnt_destroy(c);
    }
    return failed;
}

int rpcinfoCalls(int n) {
    int failed = 0;
    for (int i = 0; i < n; i++) {
        pid_t pid = vudtest::RootdNetns::spawn({"rpcinfo", "-t", "localhost", "300767", "1"});
        int st = 0;
        if (pid < 0 || waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0)
            failed++;
    }
    return failed;
}

// Seconds for clients processes making calls each at once.
double parallel(int clients, int calls, int (*fn)(int), int *failed) {
    auto t0 = Clock::now();
    std::vector<pid_t> kids;
    for (int k = 0; k < clients; k++) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(fn(calls) == 0 ? 0 : 1);
        kids.push_back(pid);
    }
    for (pid_t p : kids) {
        int st = 0;
        waitpid(p, &st, 0);
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
            (*failed)++;
    }
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

void inner() {
    vudtest::RootdNetns ns;
    if (!ns.setUp()) {
        skipped(kName, "the DMAPI broker did not start");
        return;
    }
    if (ns.startDaemon() != 0 || ns.waitDaemonReady() <= 0) {
        skipped(kName, "the daemon did not start");
        return;
    }
    int failed = 0;
    // Rounds interleaved (ours, theirs, ...): medians, spreads and the load.
    PairTiming one = interleaved([&] { failed += nullCalls(kCalls); },
                                 [&] { failed += rpcinfoCalls(kCalls); }, 5);
    rowPair("vudrootd null call, 1 client", "rpcinfo -t", one, 0);
    std::printf("  per call: ours %.1f us, rpcinfo -t %.1f us (%d calls a round)\n",
                one.ours.median / kCalls * 1e6, one.theirs.median / kCalls * 1e6, kCalls);

    PairTiming eight =
        interleaved([&] { parallel(kClients, kCalls / kClients, nullCalls, &failed); },
                    [&] { parallel(kClients, kCalls / kClients, rpcinfoCalls, &failed); }, 5);
    rowPair("vudrootd null call, 8 clients", "8 x rpcinfo -t", eight, 0);
    std::printf("  ours %.0f calls/s, 8 x rpcinfo -t %.0f calls/s\n", kCalls / eight.ours.median,
                kCalls / eight.theirs.median);
    if (failed != 0)
        std::printf("  %d null calls or rpcinfo runs failed\n", failed);
    std::fflush(stdout);
}

} // namespace

namespace vudbench {

void benchRootd() {
    if (vudtest::rootdInner()) {
        inner();
        return;
    }
    if (geteuid() != 0) {
        skipped(kName, "needs root (a private network namespace)");
        return;
    }
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    char tmpl[] = "/tmp/vudrootdbench-XXXXXX";
    if (n <= 0 || mkdtemp(tmpl) == nullptr) {
        skipped(kName, "no scratch directory");
        return;
    }
    exe[n] = 0;
    std::string base = tmpl;
    std::fflush(stdout);
    // The inner run prints its rows without the heads.
    std::string cmd = std::string(vudtest::kRootdInnerVar) + "='" + base +
                      "' unshare --net --mount --propagation private '" + exe +
                      "' rootd | tail -n +3";
    int st = std::system(cmd.c_str());
    std::system(("rm -rf '" + base + "'").c_str());
    if (!WIFEXITED(st) || (WEXITSTATUS(st) != 0 && WEXITSTATUS(st) != 125))
        skipped(kName, "the run in a private network namespace failed");
}

} // namespace vudbench
