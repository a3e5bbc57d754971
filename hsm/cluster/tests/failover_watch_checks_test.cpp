// The watch daemon's process check over a process list of stand-ins: in a
// private process namespace this test is the first process, so the
// stand-ins it forks (renamed vudrecalld, vudmonitord, ...) have parent 1
// as started daemons do, and nothing of the machine is looked at or
// signalled.  Restarts run scripts of the test's own that only note their
// name.  The listening window runs over the in-process DMAPI layer with a
// session standing in for the recall daemon; rounds of the loop use the
// node set over the emulated repository.  The systemd units of the
// kept daemons are read from the source tree.
#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/daemon_control.h"
#include "hsm/cluster/failover_comm.h"
#include "hsm/cluster/failover_state.h"
#include "hsm/cluster/failover_switch.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/cluster/nodeset_repository.h"
#include "hsm/cluster/watch_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "emulation/dmapi/dmapi.h"
#include "foundation/memory_pools.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "testing/build_paths.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/error_log.h"
#include "testing/managed_node.h"
#include "testing/node_rerun.h"
#include "testing/test_catalogue.h"

namespace {

namespace fs = std::filesystem;
const char kInner[] = "VUD_WATCH_CHECKS_INNER";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void noSleep(unsigned) {}

// pid -> (parent, name) of every process of the namespace but this one.
std::map<pid_t, std::pair<pid_t, std::string>> processes() {
    std::map<pid_t, std::pair<pid_t, std::string>> out;
    for (const auto &e : fs::directory_iterator("/proc")) {
        std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == "1")
            continue;
        std::string stat = readFile("/proc/" + pid + "/stat");
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size() ||
            stat[close + 2] == 'Z')
            continue;
        out[std::atoi(pid.c_str())] = {std::atoi(stat.c_str() + close + 4),
                                       stat.substr(open + 1, close - open - 1)};
    }
    return out;
}

size_t countNamed(const std::string &name) {
    size_t n = 0;
    for (const auto &p : processes())
        n += p.second.second == name;
    return n;
}

// Waits (up to five seconds) until pred holds.
template <class Pred> bool waitFor(Pred pred) {
    for (int i = 0; i < 500; ++i) {
        if (pred())
            return true;
        usleep(10000);
    }
    return pred();
}

// The pid file of a daemon in the configuration directory.
std::string pidFile(const std::string &daemon) {
    return "/etc/pelk/Tarnwell/" + daemon + ".pid";
}

// Takes the write lock of path as a daemon does (the pid written into it);
// false when another process holds a lock of it for 5 s (a stand-in of the
// case before may still be ending).  Allocates nothing (it runs in forked
// children).
bool takePidLock(const char *path) {
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    int tries = 0;
    while (fcntl(fd, F_SETLK, &fl) != 0) {
        if (++tries == 100)
            return false;
        usleep(50 * 1000);
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
    return ftruncate(fd, 0) == 0 && write(fd, text, (size_t)n) == n;
}

// A stand-in named name with children of the same name (as the recall
// daemon's workers are, which end with it); with lock it holds the pid
// lock of its name as the daemon does.  Its pid once it and its children
// carry the name (and it holds the lock).
pid_t standIn(const char *name, int children, bool lock = false) {
    size_t before = countNamed(name);
    std::string path = pidFile(name);
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        prctl(PR_SET_NAME, name);
        if (lock && !takePidLock(path.c_str()))
            _exit(1);
        pid_t self = getpid();
        for (int i = 0; i < children; ++i)
            if (fork() == 0) {
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (getppid() != self)
                    _exit(0);
                prctl(PR_SET_NAME, name);
                for (;;)
                    pause();
            }
        char c = 1;
        if (write(ready[1], &c, 1) != 1)
            _exit(1);
        for (;;)
            pause();
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(1, read(ready[0], &c, 1)) << name << ": no lock";
    close(ready[0]);
    EXPECT_TRUE(waitFor([&] { return countNamed(name) == before + 1 + children; })) << name;
    return pid;
}

// The user the stand-ins of an ordinary user run as.
uid_t userId() {
    struct passwd *pw = getpwnam("nobody");
    return pw != nullptr ? pw->pw_uid : 65534;
}

// A process of an ordinary user named name with parent 1 (this process),
// as anyone can start one; it holds a read lock of the pid file of that
// name when it can (any user may open it for reading).  Its pid once it
// carries the name.
pid_t userProcess(const char *name) {
    size_t before = countNamed(name);
    uid_t uid = userId();
    std::string path = pidFile(name);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
            setresuid(uid, uid, uid) != 0)
            _exit(1);
        prctl(PR_SET_NAME, name);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct flock fl{};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            (void)fcntl(fd, F_SETLK, &fl);
        }
        for (;;)
            pause();
    }
    EXPECT_TRUE(waitFor([&] { return countNamed(name) == before + 1; })) << name;
    return pid;
}

bool ended(pid_t pid) {
    return waitFor([pid] { return kill(pid, 0) != 0; });
}

// Ends every process of the namespace but this one.
void endAll() {
    for (const auto &p : processes())
        kill(p.first, SIGKILL);
    EXPECT_TRUE(waitFor([] { return processes().empty(); }));
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

struct Row {
    const char *name;
    int recallDaemons;    // root's processes named vudrecalld with parent 1;
                          // the first holds the recall daemon's pid lock
    int workers;          // children of each
    bool cluster, root, monitorAndScout;
    bool automigDisabled; // HSMDISABLEAUTOMIGDAEMONS yes
    int checks;           // process checks in a row
    int rc;               // of the last check
    std::multiset<std::string> started; // programs started by then
    int recalldChecksAfter;             // numberOfRecalldChecks afterwards
    bool recallStandInsEnd;             // the recall stand-ins are gone
    std::vector<const char *> users;    // an ordinary user's processes of
                                        // these names, parent 1
};

// The node as the watch daemon sees it: number 1, an in-process DMAPI with
// the watch daemon's session, options, catalogue, error log, and the
// programs it starts: scripts that note their name in started.
struct CheckNode {
    std::string base, errorLog, started;
    dm_sessid_t sid = 0;
    std::unique_ptr<clientOptions> opts;

    // reapAtOnce: ended children go at once (SIGCHLD ignored), which the
    // node-set commands, whose ends are waited for, cannot have.
    void setUp(bool reapAtOnce = true) {
        vudtest::prepareNodeInstance();
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        base = getenv(kInner);
        errorLog = base + "/error.log";
        started = base + "/started";
        ASSERT_NO_FATAL_FAILURE(vudtest::openErrorLog(errorLog));
        dmemu_set_mode(DMEMU_INPROCESS);
        ASSERT_EQ(0, dmemu_reset());
        ASSERT_EQ(1, XDSMAPI::getXDSMAPI()->initService()) << strerror(errno);
        sid = session("wat1");
        XDSMAPI::getXDSMAPI()->setSID(sid);
        dmiSetSid(sid);
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        optionsP = opts.get();
        hsmSetWhoAmI("vudwatchd");
        failoverSetSleep(noSleep);
        std::string bin = base + "/bin";
        fs::create_directories(bin);
        for (const char *p : {"vudrecalld", "vudmonitord", "vudscoutd", "vudrootd"}) {
            std::string path = bin + "/" + p;
            std::ofstream(path) << "#!/bin/sh\necho " << p << " >>'" << started << "'\n";
            chmod(path.c_str(), 0755);
        }
        watchSetProgramDir(bin.c_str());
        // Ended stand-ins go at once, and no restart waits for its
        // intermediate.
        signal(SIGCHLD, reapAtOnce ? SIG_IGN : SIG_DFL);
    }
    ~CheckNode() {
        signal(SIGCHLD, SIG_DFL);
        watchSetProgramDir(nullptr);
        failoverSetSleep(nullptr);
        optionsP = nullptr;
        vudtest::closeErrorLog();
    }
    static dm_sessid_t session(const std::string &name) {
        std::string info = name;
        dm_sessid_t s = 0;
        EXPECT_EQ(0, dm_create_session(DM_NO_SESSION, info.data(), &s)) << name;
        return s;
    }
    std::string log() { return readFile(errorLog); }
    // The programs started since the last call, each as often as started.
    std::multiset<std::string> startedPrograms() {
        std::multiset<std::string> got;
        std::istringstream in(readFile(started));
        for (std::string w; in >> w;)
            got.insert(w);
        return got;
    }
};

void runRows() {
    CheckNode n;
    ASSERT_NO_FATAL_FAILURE(n.setUp());
    const std::string &errorLog = n.errorLog, &started = n.started;
    clientOptions &opts = *n.opts;

    const std::multiset<std::string> none;
    const Row rows[] = {
        {"complete", 1, 2, true, true, true, false, 2, 0, none, 0, false, {}},
        // One worker is too few: the first check waits, the second restarts.
        {"one worker", 1, 1, true, true, true, false, 1, 0, none, 1, false, {}},
        {"one worker twice", 1, 1, true, true, true, false, 2, 0, {"vudrecalld"}, 0, true, {}},
        {"no recall daemon twice", 0, 0, true, true, true, false, 2, 0, {"vudrecalld"}, 0, false,
         {}},
        // A process of the recall daemon's name without its lock is not the
        // daemon: neither is signalled, the one with the lock is kept.
        {"a second recall daemon without the lock", 2, 2, true, true, true, false, 2, 0, none, 0,
         false, {}},
        // An ordinary user's processes named like the daemons, with parent 1
        // and a read lock of the pid file where it is free, are never taken
        // for the daemons nor signalled.
        {"a user's recall daemon beside the real one", 1, 2, true, true, true, false, 2, 0, none,
         0, false, {"vudrecalld", "vudmonitord"}},
        {"a user's recall daemon and no real one", 0, 0, true, true, true, false, 2, 0,
         {"vudrecalld"}, 0, false, {"vudrecalld"}},
        {"a user's root daemon and no real one", 1, 2, true, false, true, false, 1, 0,
         {"vudrootd"}, 0, false, {"vudrootd"}},
        {"a user's cluster daemon", 1, 2, false, true, true, false, 2, -1, none, 0, false,
         {"vrexfsd"}},
        // Without the cluster daemon nothing is restarted.
        {"no cluster daemon", 0, 0, false, false, false, false, 2, -1, none, 0, false, {}},
        {"monitor, scout, root missing", 1, 2, true, false, false, false, 1, 0,
         {"vudmonitord", "vudscoutd", "vudrootd"}, 0, false, {}},
        // Without the automigration daemons the node is complete without
        // monitor and scout, and they are not started.
        {"automigration daemons disabled", 1, 2, true, true, false, true, 2, 0, none, 0, false,
         {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(started.c_str());
        std::ofstream(errorLog, std::ios::trunc).close();
        opts.hsmdisableautomigdaemons = r.automigDisabled ? 1 : 0;
        numberOfRecalldChecks = 0;
        std::vector<pid_t> recall, users;
        for (int i = 0; i < r.recallDaemons; ++i)
            recall.push_back(standIn("vudrecalld", r.workers, i == 0));
        if (r.cluster)
            standIn("vrexfsd", 0);
        if (r.root)
            standIn("vudrootd", 0, true);
        if (r.monitorAndScout) {
            standIn("vudmonitord", 0, true);
            standIn("vudscoutd", 0, true);
        }
        for (const char *u : r.users)
            users.push_back(userProcess(u));
        std::map<pid_t, std::pair<pid_t, std::string>> before = processes();

        dmiBuddy buddy;
        int rc = 99;
        for (int i = 0; i < r.checks; ++i)
            rc = buddy.checkProcesses(buddy.ownSession, &buddy.cluster, &buddy.recall,
                                      &buddy.monitor, &buddy.scout, &buddy.root);
        EXPECT_EQ(r.rc, rc);
        EXPECT_EQ(r.recalldChecksAfter, numberOfRecalldChecks);
        // What was started, once each; nothing else is.
        EXPECT_TRUE(waitFor([&] { return n.startedPrograms() == r.started; }))
            << readFile(started);
        std::string log = readFile(errorLog);
        for (const std::string &p : r.started) {
            const char *session = p == "vudrecalld"    ? "rec1"
                                  : p == "vudmonitord" ? "mon1"
                                  : p == "vudscoutd"   ? "sct1"
                                                       : "roo1";
            EXPECT_NE(std::string::npos,
                      log.find(std::string("QRM9400W vudwatchd: the daemon of the DMAPI session ") +
                               session))
                << log;
        }
        if (r.started.empty()) {
            EXPECT_EQ(std::string::npos, log.find("QRM9400W")) << log;
        }
        for (pid_t p : recall)
            EXPECT_TRUE(r.recallStandInsEnd ? ended(p) : kill(p, 0) == 0) << p;
        // The stand-ins of the other daemons stopped for a restart end;
        // the rest are left alone.
        for (const auto &[pid, what] : before) {
            if (what.second == "vudrecalld" ||
                std::find(users.begin(), users.end(), pid) != users.end())
                continue;
            bool restarted = r.started.count(what.second) != 0;
            EXPECT_TRUE(restarted ? ended(pid) : kill(pid, 0) == 0) << what.second;
        }
        // Nothing of the user's was signalled.
        for (pid_t p : users)
            EXPECT_EQ(0, kill(p, 0)) << p;
        endAll();
    }
}

std::atomic<int> g_slept{0}, g_syncRequests{0};
void countSleep(unsigned seconds) { g_slept += static_cast<int>(seconds); }
int noScoutStop(const char *) { return 0; }
int countSync() {
    ++g_syncRequests;
    return 0;
}
const FailoverComm kCounting = {noScoutStop, countSync};

// The messages of one listening window: user messages are taken at once
// and use none of the ten one-second waits; the recall daemon's reply
// makes it healthy again; the other nodes are asked to synchronise for an
// added or removed file system and a takeover; a message of another type
// changes nothing.  A ping the recall daemon leaves unanswered restarts it
// (force 0: nothing to stop); a reply before the next window keeps it.
void runListening() {
    CheckNode n;
    ASSERT_NO_FATAL_FAILURE(n.setUp());
    failoverSetSleep(countSleep);
    failoverSetComm(&kCounting);
    dm_sessid_t rec = CheckNode::session("rec1");
    dmiBuddy buddy;
    ASSERT_EQ(n.sid, buddy.ownSession);

    buddy.recall.pingPending = 1;
    buddy.recall.restartTried = 1;
    struct Sent {
        uint32_t type;
        const char *text;
    };
    const Sent sent[] = {{XDSM_EVENT_USER_PING, "VUDRECD_OK"}, {XDSM_EVENT_USER_ADDFS, "addfs"},
                         {XDSM_EVENT_USER_REMFS, "remfs"},      {77, "unknown"},
                         {XDSM_EVENT_USER_TAKEOVER, "takeover"}};
    for (const Sent &m : sent)
        ASSERT_EQ(0, xdsmSendUserMessage(n.sid, m.type, rec, m.text)) << m.text;
    g_slept = 0;
    g_syncRequests = 0;
    buddy.dmiListenForMessages(buddy.ownSession, 1);
    EXPECT_EQ(10, g_slept.load());
    EXPECT_EQ(0, buddy.recall.pingPending);
    EXPECT_EQ(0, buddy.recall.restartTried);
    EXPECT_EQ(3, g_syncRequests.load());
    EXPECT_TRUE(n.startedPrograms().empty());
    // All taken: nothing waits in the session any more.
    std::vector<char> buf(4096);
    size_t rlen = 0;
    EXPECT_NE(0, dm_get_events(n.sid, 1, 0, buf.size(), buf.data(), &rlen));

    // With a ping: the recall daemon's session gets "VUDRECD_PING"; left
    // unanswered, the daemon is started again (9400) and counts as tried.
    g_slept = 0;
    buddy.dmiListenForMessages(buddy.ownSession, 0);
    EXPECT_EQ(rec, buddy.recall.sid);
    ASSERT_EQ(0, dm_get_events(rec, 1, 0, buf.size(), buf.data(), &rlen));
    auto *m = reinterpret_cast<dm_eventmsg_t *>(buf.data());
    XdsmUserMessage u;
    ASSERT_TRUE(xdsmUserMessageRead(reinterpret_cast<const uint8_t *>(buf.data()) +
                                        m->ev_data.vd_offset,
                                    m->ev_data.vd_length, &u));
    EXPECT_EQ(static_cast<uint32_t>(XDSM_EVENT_USER_PING), u.type);
    EXPECT_STREQ("VUDRECD_PING", u.text);
    EXPECT_EQ(n.sid, u.senderSid);
    EXPECT_TRUE(waitFor([&] {
        return n.startedPrograms() == std::multiset<std::string>{"vudrecalld"};
    }));
    EXPECT_NE(std::string::npos,
              n.log().find("QRM9400W vudwatchd: the daemon of the DMAPI session rec1"))
        << n.log();
    EXPECT_EQ(1, buddy.recall.restartTried);
    EXPECT_EQ(1, buddy.recall.pingPending);

    // The reply comes in the next window: healthy, nothing started.
    ASSERT_EQ(0, xdsmSendUserMessage(n.sid, XDSM_EVENT_USER_PING, rec, "VUDRECD_OK"));
    ASSERT_EQ(0, unlink(n.started.c_str()));
    buddy.dmiListenForMessages(buddy.ownSession, 0);
    EXPECT_EQ(0, buddy.recall.restartTried);
    EXPECT_EQ(0, buddy.recall.pingPending);
    EXPECT_TRUE(n.startedPrograms().empty());
    failoverSetComm(nullptr);
}

// Stopping the node's space-management processes: the daemons are taken by
// their pid locks and the commands among root's processes, so the
// processes of those names of an ordinary user (lower pids, parent 1) are
// not signalled, and do not hide the real ones.
void runNodeStop() {
    CheckNode n;
    ASSERT_NO_FATAL_FAILURE(n.setUp());
    pid_t userRecall = userProcess("vudrecalld");
    pid_t userMigrate = userProcess("vudmigrate");
    pid_t userRoot = userProcess("vudrootd");
    pid_t recall = standIn("vudrecalld", 2, true);
    pid_t root = standIn("vudrootd", 0, true);
    pid_t monitor = standIn("vudmonitord", 0, true);
    pid_t migrate = standIn("vudmigrate", 0);
    dmiMortalCombat();
    for (pid_t p : {recall, root, monitor, migrate})
        EXPECT_TRUE(ended(p)) << p;
    // The workers end with their daemon; the user's process stays.
    EXPECT_TRUE(waitFor([] { return countNamed("vudrecalld") == 1; }));
    for (pid_t p : {userRecall, userMigrate, userRoot})
        EXPECT_EQ(0, kill(p, 0)) << p;
    endAll();
}

// The stand-in of systemctl: notes its arguments; "show" answers the load
// state, "loaded" for the units listed in units, else "not-found".
void writeSystemctl(const std::string &path, const std::string &calls, const std::string &units) {
    std::ofstream(path) << "#!/bin/sh\n"
                           "echo \"$*\" >>'" << calls << "'\n"
                           "for a; do last=$a; done\n"
                           "case \" $* \" in *\" show \"*)\n"
                           "    if grep -qx \"$last\" '" << units << "'; then echo loaded;"
                           " else echo not-found; fi ;;\n"
                           "esac\n";
    chmod(path.c_str(), 0755);
}

// Where systemd runs (its runtime directory exists) a daemon whose unit the
// service manager knows is restarted through it, so that it runs in its
// own unit's sandbox; a unit it does not know, or no systemd, starts the
// program directly.
void runServiceManager() {
    CheckNode n;
    ASSERT_NO_FATAL_FAILURE(n.setUp(false));
    std::string target;
    for (const char *p : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (target.empty() && access(p, X_OK) == 0)
            target = p;
    if (target.empty()) {
        printf("SKIP: no systemctl to stand in for\n");
        fflush(stdout);
        _exit(125);
    }
    std::string ctl = n.base + "/systemctl", calls = n.base + "/systemctl.calls",
                units = n.base + "/units";
    writeSystemctl(ctl, calls, units);
    // This mount namespace is the test's own.
    ASSERT_EQ(0, mount(ctl.c_str(), target.c_str(), nullptr, MS_BIND, nullptr)) << strerror(errno);
    standIn("vrexfsd", 0);
    standIn("vudrecalld", 2, true);
    standIn("vudrootd", 0, true);
    standIn("vudscoutd", 0, true);
    auto lines = [](const std::string &path) {
        std::vector<std::string> out;
        std::istringstream in(readFile(path));
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    };
    const std::string show =
        "--no-ask-password show --property=LoadState --value vudmonitord.service";
    const std::string restart = "--no-ask-password --no-block restart vudmonitord.service";
    struct Case {
        const char *name;
        bool systemd;
        const char *units;
        std::vector<std::string> calls;
        std::multiset<std::string> started;
    };
    const Case cases[] = {
        {"systemd and the unit", true,
         "vudrecalld.service\nvudmonitord.service\nvudscoutd.service\nvudrootd.service\n",
         {show, restart}, {}},
        {"systemd without the unit", true, "vudrecalld.service\nvudscoutd.service\n", {show},
         {"vudmonitord"}},
        {"no systemd", false, "vudmonitord.service\n", {}, {"vudmonitord"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.systemd)
            fs::create_directories("/run/systemd/system");
        else
            fs::remove_all("/run/systemd");
        std::ofstream(units) << c.units;
        unlink(calls.c_str());
        unlink(n.started.c_str());
        std::ofstream(n.errorLog, std::ios::trunc).close();
        numberOfRecalldChecks = 0;
        dmiBuddy buddy;
        EXPECT_EQ(0, buddy.checkProcesses(buddy.ownSession, &buddy.cluster, &buddy.recall,
                                          &buddy.monitor, &buddy.scout, &buddy.root));
        EXPECT_EQ(c.calls, lines(calls));
        EXPECT_TRUE(waitFor([&] { return n.startedPrograms() == c.started; }))
            << readFile(n.started);
        EXPECT_NE(std::string::npos,
                  n.log().find("QRM9400W vudwatchd: the daemon of the DMAPI session mon1"))
            << n.log();
    }
    fs::remove_all("/run/systemd");
    umount(target.c_str());
    endAll();
}

std::vector<unsigned> g_sleeps;
bool g_clusterStarted = false;
// Records each wait; the cluster daemon's stand-in comes back during the
// first wait after the four retries of the process check.
void sleepAndBringBackCluster(unsigned seconds) {
    g_sleeps.push_back(seconds);
    if (!g_clusterStarted && g_sleeps.size() == 5) {
        standIn("vrexfsd", 0);
        g_clusterStarted = true;
    }
}

// Rounds of the watch loop with the node set over the emulated repository:
// a cluster daemon that is back within the minute ends the outage without
// the local failover step and without a new session (the waits: four
// retries of 4 s, one of 1 s, then the listening window); the node set's
// state follows the marker file (active again without it, deactivated by
// space management with it); with the marker present nothing is checked or
// restarted.
void runRounds() {
    CheckNode n;
    ASSERT_NO_FATAL_FAILURE(n.setUp(false));
    // The node set from the repository, the cluster's identifier from the
    // cluster file system's library.
    ASSERT_NE(nullptr, dlopen(vudtest::buildPath("/emulation/vrex/libvrex.so").c_str(),
                              RTLD_NOW | RTLD_GLOBAL))
        << dlerror();
    unlink(INSTANCE_FILE);
    unlink(NSR_CONFIG_DIR "/" NSR_NODESET_FILE);
    clusterSetRetryPauseScale(0);
    ASSERT_EQ(1, getMyInstanceNo());
    ASSERT_EQ(0, setFailoverPrivateNSR(1, FAILOVER_DEACTIVATED_BY_HSM));
    standIn("vudrecalld", 2, true);
    standIn("vudrootd", 0, true);
    pid_t monitor = standIn("vudmonitord", 0, true);
    standIn("vudscoutd", 0, true);
    failoverSetSleep(sleepAndBringBackCluster);
    dmiBuddy buddy;
    buddy.expected = buddy.ownSession;
    buddy.peerCountdown = 5;
    uint64_t own = buddy.ownSession;
    buddy.round();
    ASSERT_GE(g_sleeps.size(), 5u);
    EXPECT_EQ((std::vector<unsigned>{4, 4, 4, 4, 1}),
              std::vector<unsigned>(g_sleeps.begin(), g_sleeps.begin() + 5));
    EXPECT_EQ((std::vector<unsigned>(10, 1)),
              std::vector<unsigned>(g_sleeps.begin() + 5, g_sleeps.end()));
    EXPECT_TRUE(g_clusterStarted);
    EXPECT_EQ(own, buddy.ownSession);
    std::string log = n.log();
    EXPECT_EQ(std::string::npos, log.find("QRM9403W")) << log; // no local failover
    EXPECT_EQ(std::string::npos, log.find("QRM9476")) << log;  // no new session
    EXPECT_TRUE(n.startedPrograms().empty());
    EXPECT_EQ(FAILOVER_ACTIVE, isRemoteFailoverPrivateNSR(1));

    // Failover disabled here: the monitor's stand-in is gone, yet nothing
    // is checked or started; the node set says deactivated by space
    // management.
    std::ofstream(FAILOVER_DISABLED_FILE).close();
    kill(monitor, SIGKILL);
    EXPECT_EQ(monitor, waitpid(monitor, nullptr, 0));
    g_sleeps.clear();
    buddy.round();
    EXPECT_EQ((std::vector<unsigned>(10, 1)), g_sleeps);
    EXPECT_TRUE(n.startedPrograms().empty());
    EXPECT_EQ(std::string::npos, n.log().find("QRM9400W")) << n.log();
    EXPECT_EQ(FAILOVER_DEACTIVATED_BY_HSM, isRemoteFailoverPrivateNSR(1));
    unlink(FAILOVER_DISABLED_FILE);
    endAll();
}

TEST(WatchChecks, ProcessCheckTable) {
    if (getenv(kInner) == nullptr) {
        vudtest::runNodeInner(kInner, "watchchecks", "WatchChecks.ProcessCheckTable");
        return;
    }
    ASSERT_EQ(1, getpid()) << "not the namespace's first process";
    runRows();
}

TEST(WatchChecks, UserMessagesWhileListening) {
    if (getenv(kInner) == nullptr) {
        vudtest::runNodeInner(kInner, "watchchecks", "WatchChecks.UserMessagesWhileListening");
        return;
    }
    ASSERT_EQ(1, getpid()) << "not the namespace's first process";
    runListening();
}

TEST(WatchChecks, RoundsWithTheClusterDaemonBackAndTheMarkerFile) {
    if (getenv(kInner) == nullptr) {
        vudtest::runNodeInner(kInner, "watchchecks",
                              "WatchChecks.RoundsWithTheClusterDaemonBackAndTheMarkerFile");
        return;
    }
    ASSERT_EQ(1, getpid()) << "not the namespace's first process";
    runRounds();
}

TEST(WatchChecks, NodeStopSignalsOnlyRootsDaemonsAndCommands) {
    if (getenv(kInner) == nullptr) {
        vudtest::runNodeInner(kInner, "watchchecks",
                              "WatchChecks.NodeStopSignalsOnlyRootsDaemonsAndCommands");
        return;
    }
    ASSERT_EQ(1, getpid()) << "not the namespace's first process";
    runNodeStop();
}

TEST(WatchChecks, RestartsThroughTheServiceManagerWhereItRuns) {
    if (getenv(kInner) == nullptr) {
        vudtest::runNodeInner(kInner, "watchchecks",
                              "WatchChecks.RestartsThroughTheServiceManagerWhereItRuns");
        return;
    }
    ASSERT_EQ(1, getpid()) << "not the namespace's first process";
    runServiceManager();
}

// The watch daemon's sandbox is no weaker than those of the daemons it
// keeps (which it no longer starts inside its own where systemd runs), as
// systemd rates the unit files.
TEST(WatchChecks, TheWatchDaemonsUnitIsHardened) {
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "no systemd-analyze to rate the units";
    auto exposure = [](const std::string &program, std::string *out) {
        std::string unit = vudtest::sourceDir() + "/hsm/programs/" + program + "/" + program +
                           ".service";
        std::string cmd = "/usr/bin/systemd-analyze security --offline=yes --no-pager '" + unit +
                          "' 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        if (p == nullptr)
            return -1.0;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out->append(buf, n);
        pclose(p);
        std::string key = "Overall exposure level for " + program + ".service: ";
        size_t at = out->find(key);
        return at == std::string::npos ? -1.0 : std::atof(out->c_str() + at + key.size());
    };
    std::string out;
    double watchd = exposure("vudwatchd", &out);
    if (watchd < 0)
        GTEST_SKIP() << "this systemd-analyze does not rate unit files offline: " << out;
    EXPECT_LE(watchd, 3.0) << out;
    for (const char *p : {"vudrecalld", "vudmonitord", "vudscoutd", "vudrootd"}) {
        std::string kept;
        EXPECT_LE(exposure(p, &kept), 3.0) << kept;
    }
}

// The watch daemon's unit restarts it; the units of the daemons it keeps
// do not, or two restarters would leave two instances of one daemon.
TEST(WatchChecks, OnlyTheWatchDaemonsUnitRestarts) {
    auto restartLines = [](const std::string &program) {
        std::ifstream in(vudtest::sourceDir() + "/hsm/programs/" + program + "/" + program +
                         ".service");
        EXPECT_TRUE(in.good()) << program;
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Restart", 0) == 0)
                out.push_back(line);
        return out;
    };
    EXPECT_EQ((std::vector<std::string>{"Restart=always", "RestartSec=5"}),
              restartLines("vudwatchd"));
    for (const char *p : {"vudrecalld", "vudmonitord", "vudscoutd", "vudrootd"})
        EXPECT_TRUE(restartLines(p).empty()) << p;
}

} // namespace
