// The no-query restore of a tree of 10 000 small files from the test peer
// over loopback, run by the multi-session restore controller once over one
// session and once with the peer offering two more sessions (a session limit
// of three), each set against tar extracting the same tree from a local
// archive in the same run.  The objects are stored as a backup stores them
// before the timing starts; every restored tree is compared with its source.
//
// The test peer does not split a restore among the sessions that join it:
// each offered session streams the whole selection again, so the three
// session figure is the time of three full streams running side by side.
#include "testing/bench/bench.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testing/nqr_multi_session.h"

namespace {

using Clock = std::chrono::steady_clock;
using vudbench::runArgv;

const unsigned kDirs = 100;
const unsigned kPerDir = 100;

double since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

bool fresh(const std::string &path) {
    runArgv({"rm", "-rf", path.c_str(), nullptr});
    return mkdir(path.c_str(), 0755) == 0;
}

// One timed restore; a negative time with why set when it failed.
double restoreOnce(vudtest::NqrPeer &server, clientOptions *options, const std::string &tree,
                   const std::string &out, std::string *why) {
    if (!fresh(out)) {
        *why = "the output directory cannot be made";
        return -1;
    }
    Sess_o *parent = new_SessionObject(options, 1);
    if (parent == nullptr || Logon(parent) != 0) {
        *why = "sign-on to the test peer failed";
        if (parent != nullptr)
            delete_SessionObject(parent);
        return -1;
    }
    auto t0 = Clock::now();
    vudtest::NqrRun run =
        vudtest::runNqrTask(parent, vudtest::NqrClientProcess::threadManager(), "/src", out);
    double took = since(t0);
    delete_SessionObject(parent);
    (void)server;
    if (run.initRc != 0 || run.rc != 0 || run.finalReports != 1) {
        *why = "the restore failed (init " + std::to_string(run.initRc) + ", rc " +
               std::to_string(run.rc) + ")";
        return -1;
    }
    const std::string restored = out + "/src";
    if (runArgv({"diff", "-r", tree.c_str(), restored.c_str(), nullptr}) != 0) {
        *why = "the restored tree differs from its source";
        return -1;
    }
    return took;
}

double tarOnce(const std::string &archive, const std::string &out) {
    if (!fresh(out))
        return -1;
    auto t0 = Clock::now();
    if (runArgv({"tar", "xf", archive.c_str(), "-C", out.c_str(), nullptr}) != 0)
        return -1;
    return since(t0);
}

} // namespace

namespace vudbench {

void benchNqr() {
    const char *name1 = "no-query restore: 10000 files, 1 session";
    const char *name3 = "no-query restore: 10000 files, 3 sessions";
    char tmpl[] = "/var/tmp/vud-nqr-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        skipped(name1, "no temporary directory");
        return;
    }
    const std::string root = tmpl, tree = root + "/tree", out = root + "/out",
                      archive = root + "/tree.tar";
    std::vector<std::string> files, dirs;
    if (mkdir(tree.c_str(), 0755) != 0 ||
        !vudtest::makeSmallTree(tree, kDirs, kPerDir, files, dirs)) {
        skipped(name1, "the tree cannot be made (space?)");
        runArgv({"rm", "-rf", root.c_str(), nullptr});
        return;
    }
    if (runArgv({"tar", "cf", archive.c_str(), "-C", tree.c_str(), ".", nullptr}) != 0) {
        skipped(name1, "tar is not installed or cannot write its archive");
        runArgv({"rm", "-rf", root.c_str(), nullptr});
        return;
    }
    {
        vudtest::NqrClientProcess process;
        vudtest::NqrPeer server;
        if (!server.start(root, 8)) {
            skipped(name1, "the test peer cannot be reached over loopback");
        } else if (!server.storeTree(tree, "/src", dirs, files)) {
            skipped(name1, "the objects cannot be stored (space?)");
        } else {
            // Transactions of 256 objects in both runs: the further sessions
            // of the second join at a transaction's end.
            server.nqr->setObjectsPerTxn(256);
            clientOptions *one = server.newOptions(1);
            clientOptions *three = server.newOptions(3);
            double ours1 = 1e30, ours3 = 1e30, tarTime = 1e30;
            std::string why;
            for (int round = 0; round < 2 && why.empty(); ++round) {
                double t = restoreOnce(server, one, tree, out, &why);
                if (t >= 0)
                    ours1 = std::min(ours1, t);
                double x = tarOnce(archive, out);
                if (x >= 0)
                    tarTime = std::min(tarTime, x);
            }
            // Two further sessions are offered; once both joined, the three
            // share the restore's objects.
            server.nqr->setJoinWait(2, std::chrono::seconds(10));
            for (int round = 0; round < 2 && why.empty(); ++round) {
                server.offerSessionsOnce({"/src" + files[kPerDir], "/src" + files[2 * kPerDir]},
                                         {{0, 0}, {0, 2}});
                double t = restoreOnce(server, three, tree, out, &why);
                if (t >= 0)
                    ours3 = std::min(ours3, t);
            }
            if (!why.empty() || tarTime >= 1e30) {
                skipped(name1, why.empty() ? "tar xf failed" : why.c_str());
            } else {
                const double bytes = double(files.size()) * 850.0;
                row(name1, "tar xf (local archive)", ours1, tarTime, bytes);
                row(name3, "tar xf (local archive)", ours3, tarTime, bytes);
                char a[32], b[32];
                snprintf(a, sizeof a, "%.0f files/s", double(files.size()) / ours1);
                snprintf(b, sizeof b, "%.0f files/s", double(files.size()) / ours3);
                rowText("no-query restore: 1 / 3 sessions", "(ours alone)", a, b,
                        ours1 / ours3);
            }
            delete one;
            delete three;
        }
        server.stop();
    }
    runArgv({"rm", "-rf", root.c_str(), nullptr});
}

} // namespace vudbench
