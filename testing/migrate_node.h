// Test support for the space-management commands end to end: a
// RecalldNode (loop-mounted ext4 under the broker, the managed file system,
// the storage-server test peer, the installation directory, the built
// vudrecalld on demand) on which the built commands vudmigrate and vudrecall
// run as child processes.  On top of the recall daemon's node the peer also
// answers the file-space queries of the managed file system (file space 7),
// and the user options let a file just written be migrated at once.
// Nothing here uses gtest: failures come back as texts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hsm/common/migfs_admin.h"
#include "testing/build_paths.h"
#include "testing/peer/peer_filespace.h"
#include "testing/recalld_node.h"

namespace vudtest {

class MigrateNode : public RecalldNode {
public:
    ~MigrateNode() { releaseCommits(); }

    bool setUp(const std::string &baseDir, const std::string &imageSize, std::string *why,
               bool *skip) {
        if (!RecalldNode::setUp(baseDir, imageSize, why, skip))
            return false;
        spaces = std::make_shared<vudpeer::PeerFileSpaceStore>();
        vudpeer::PeerFileSpace space;
        space.id = 7;
        space.name = mnt;
        spaces->add("NODEA", space);
        auto query = [s = spaces](int session, const vudpeer::ReceivedVerb &verb) {
            return s->onQuery(session, verb);
        };
        peer.setHandler(vudpeer::kFSQry, query);
        peer.setHandler(vudpeer::kFSQryEnhanced, query);
        // Commits that store new objects can be held (holdCommits) after
        // the server stored them and before the client hears of it.
        store->setCommitListener([this](int, bool committed) {
            size_t objects = store->objectsCreated();
            std::unique_lock<std::mutex> lock(gateMutex_);
            if (!committed || objects <= objects_)
                return;
            objects_ = objects;
            ++commits_;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [this] { return !holding_ || commits_ <= passFirst_; });
        });
        std::ofstream(cfg + "/vud.opt", std::ios::trunc) << "HSMENABLEIMMEDIATEMIGRATE YES\n";
        // The status file with its (empty) counters, as adding the file
        // system writes it.
        if (StatusReconcile(mnt.c_str(), 0, 0, 0, 0) != 0) {
            *why = "the status file of " + mnt + " cannot be written";
            return false;
        }
        return true;
    }

    // From now on every commit that stores objects is stored and then held
    // before its answer goes out, until releaseCommits.
    void holdCommits() { holdCommitsAfter(0); }
    // The same once n more commits that store objects went through.
    void holdCommitsAfter(int n) {
        std::lock_guard<std::mutex> lock(gateMutex_);
        holding_ = true;
        passFirst_ = commits_ + n;
    }
    void releaseCommits() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        holding_ = false;
        gateChanged_.notify_all();
    }
    // Waits until more than n commits stored objects; false after ms.
    bool waitCommits(int n, int ms) {
        std::unique_lock<std::mutex> lock(gateMutex_);
        return gateChanged_.wait_for(lock, std::chrono::milliseconds(ms),
                                     [&] { return commits_ > n; });
    }
    int commits() {
        std::lock_guard<std::mutex> lock(gateMutex_);
        return commits_;
    }

    // Starts the built program (vudmigrate, vudrecall, ...) with args in the
    // node's installation, its output (stdout and stderr) into outPath and
    // a trace of classes commandTraceFlags into cfg/<program>.trace (not
    // for vudmigfs).  Its pid.
    pid_t startCommand(const std::string &program, const std::vector<std::string> &args,
                       const std::string &outPath) {
        std::vector<std::string> env = daemonEnv();
        std::vector<std::string> argv = {program};
        if (commandTrace && program != "vudmigfs") // its sub-command comes first
            argv.insert(argv.end(), {"-TRACEFILE=" + cfg + "/" + program + ".trace",
                                     "-TRACEFLAGS=" + commandTraceFlags});
        argv.insert(argv.end(), args.begin(), args.end());
        std::string prog = buildPath("/programs/" + program);
        if (!wrapper.empty()) {
            // A tracer or profiler runs the program: its arguments first.
            argv[0] = prog;
            argv.insert(argv.begin(), wrapper.begin(), wrapper.end());
            prog = wrapper[0];
        }
        std::vector<char *> a, e;
        for (std::string &s : argv)
            a.push_back(s.data());
        a.push_back(nullptr);
        for (std::string &s : env)
            e.push_back(s.data());
        e.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDONLY);
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(out, 1);
            dup2(out, 2);
            execve(prog.c_str(), a.data(), e.data());
            _exit(127);
        }
        return pid;
    }
    // Its exit code, 100 + the signal that ended it, or -1 when it still
    // runs after ms (it is killed then).
    static int waitCommand(pid_t pid, int ms) {
        int st = 0;
        for (int i = 0; i < ms; ++i) {
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid)
                return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
            if (r < 0)
                return -2;
            usleep(1000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
        return -1;
    }
    // The program run to its end: its exit code and output.
    int runCommand(const std::string &program, const std::vector<std::string> &args,
                   std::string *out, int ms = 60000) {
        std::string path = cfg + "/" + program + ".out";
        int rc = waitCommand(startCommand(program, args, path), ms);
        if (out != nullptr)
            *out = recalldReadFile(path);
        return rc;
    }

    std::shared_ptr<vudpeer::PeerFileSpaceStore> spaces;
    // Whether the commands write their trace, and its classes.
    bool commandTrace = true;
    std::string commandTraceFlags = "SM,TXN";
    // A program (and its arguments) that runs the next commands, the
    // command's path and arguments behind them (strace, perf): empty for none.
    std::vector<std::string> wrapper;

private:
    std::mutex gateMutex_;
    std::condition_variable gateChanged_;
    bool holding_ = false;
    int passFirst_ = 0; // commits up to this count are not held
    int commits_ = 0;
    size_t objects_ = 0;
};

} // namespace vudtest
