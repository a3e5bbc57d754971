// The failover of a killed node with the real daemons on three nodes
// (testing/cluster/cluster.h): three loop-mounted images under one DMAPI
// broker, /srv/hsmvol<n> added on node n, every node running the port
// mapper, the root daemon, the recall daemon, the space monitor, the scout,
// the watch daemon and the management agent, with the storage-server test
// peer (testing/peer/) as the server of all three, reached through a relay
// on the bridge.  A file of node 2's file system is migrated, then every
// process of node 2 is killed: exactly one survivor owns the file system
// afterwards, a read of the stub from node 3 gets its bytes through the new
// owner's recall daemon, and node 1's agent lists all three file systems
// with the new owner.  Node 2 comes back and takes its file system back by
// rollback, then takes one over; with failover disabled both are refused.
// Finally node 2 is killed again while the survivors have failover
// disabled: they only report it.
//
// The watch daemons read a load of 0 (testing/cluster/failover/zero_load.cpp
// preloaded): the failover delay grows by 30 s per unit of load, and the
// machine's load would only make the run longer.
//
// This run takes minutes (each failure is detected after two missed pings,
// 60 to 95 s, and the failover waits its base delay of 20 s): label
// "cluster_long".
#include "testing/cluster/cluster.h"
#include "testing/sanitizers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulation/dmapi/dmapi.h"
#include "hsm/cluster/failover.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/dmi_session_ids.h"
#include "hsm/dmapi/dmi_state_file.h"
#include "hsm/dmapi/xdsmapi.h"
#include "options/tests/wire_items.h"
#include "session/password_file.h"
#include "testing/brivane_login.h"
#include "testing/node_password.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_restore.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/space_server.h"
#include "testing/peer/storage_peer.h"
#include "transforms/key_ring.h"

namespace {

namespace fs = std::filesystem;
using vudtest::Cluster;
using vudtest::ClusterNode;
using vudtest::ClusterProcess;
using Clock = std::chrono::steady_clock;

constexpr int kAgentPort = 1555;

std::string prog(const std::string &name) { return vudtest::buildPath("/programs/" + name); }
std::string tool() { return vudtest::buildPath("/testing/cluster/vud_cluster_tool"); }
std::string fsOf(int n) { return "/srv/hsmvol" + std::to_string(n); }

using vudtest::clusterWaitUntil;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

std::string tail(const std::string &s, size_t n = 6000) {
    return s.size() > n ? s.substr(s.size() - n) : s;
}

// The owner and preferred node of a file system as its configuration file
// (hsmfsconfig.xml) holds them.
struct Owners {
    int owner = -1, preferred = -1;
};
Owners ownersOf(const std::string &mp) {
    Owners o;
    HsmFsEntry e(mp);
    try {
        e.readConfig(1, 0);
    } catch (...) {
        return o;
    }
    o.owner = e.m_spOwnerNode;
    o.preferred = e.m_spPreferredNode;
    return o;
}

// The storage-server test peer in the test's namespaces: sign-on with the
// node NODEA, transactions, the policy set, objects and retrieves.
struct Server : vudpeer::SpaceServer {
    std::shared_ptr<vudpeer::PeerFileSpaceStore> spaces;
    pid_t relay = -1;

    bool start(const std::string &base) {
        installSpaceHandlers(base + "/objects");
        // The file spaces of the three file systems.
        spaces = std::make_shared<vudpeer::PeerFileSpaceStore>();
        for (int n = 1; n <= 3; n++) {
            vudpeer::PeerFileSpace space;
            space.id = static_cast<uint32_t>(6 + n);
            space.name = fsOf(n);
            spaces->add("NODEA", space);
        }
        auto query = [s = spaces](int session, const vudpeer::ReceivedVerb &verb) {
            return s->onQuery(session, verb);
        };
        peer.setHandler(vudpeer::kFSQry, query);
        peer.setHandler(vudpeer::kFSQryEnhanced, query);
        bool started = peer.startOnOptionsPort();
        if (!started)
            return false;
        // The nodes reach it through a relay on the bridge, same port.
        std::string ready = base + "/relay.ready", log = base + "/relay.log";
        std::string script = vudtest::sourcePath("/testing/cluster/failover/tcp_relay.py");
        std::string port = std::to_string(peer.port4());
        relay = fork();
        if (relay == 0) {
            int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execlp("python3", "python3", script.c_str(), vudtest::kClusterBridgeAddress,
                   port.c_str(), port.c_str(), ready.c_str(), (char *)nullptr);
            _exit(127);
        }
        return clusterWaitUntil(20, [&] { return access(ready.c_str(), F_OK) == 0; });
    }
    ~Server() {
        if (relay > 0) {
            kill(relay, SIGKILL);
            waitpid(relay, nullptr, 0);
        }
        peer.stop();
    }
};

class ClusterFailover {
public:
    explicit ClusterFailover(Cluster &c) : c_(c) {}

    std::string inst(int n) { return c_.node(n).dir() + "/inst"; }
    std::string logDir(int n) { return c_.node(n).dir() + "/log"; }
    std::string errorLog(int n) { return logDir(n) + "/vuderror.log"; }
    std::string log(int n) { return vudtest::clusterReadFile(errorLog(n)); }
    // The node's error log from offset on.
    std::string logSince(int n, size_t offset) {
        std::string all = log(n);
        return offset < all.size() ? all.substr(offset) : "";
    }

    // The installation directory and environment of node n, written once.
    void prepare(int n, uint16_t serverPort) {
        ClusterNode &node = c_.node(n);
        std::string dir = inst(n);
        fs::create_directories(dir + "/EN_US");
        fs::create_directories(logDir(n));
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        std::ofstream(dir + "/vud.sys", std::ios::trunc)
            << "MIGRATESERVER SRV1\nSERVERNAME SRV1\n   COMMMETHOD TCPIP\n   TCPSERVERADDRESS "
            << vudtest::kClusterBridgeAddress << "\n   TCPPORT " << serverPort
            << "\n   NODENAME NODEA\n   PASSWORDDIR " << dir << "\n";
        // A file just written may be migrated at once.
        std::ofstream(dir + "/vud.opt", std::ios::trunc) << "HSMENABLEIMMEDIATEMIGRATE YES\n";
        std::string pswd = dir + "/ZIM.PWD";
        ASSERT_EQ(0, vudtest::writeNodePassword(pswd));
        // The agent's certificate (brivane.crt and brivane.key of the
        // installation directory) names the node's address.
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" +
                          node.host() + " -addext subjectAltName=DNS:" + node.host() +
                          ",IP:" + node.address() + " -keyout '" + dir + "/brivane.key' -out '" +
                          dir + "/brivane.crt' >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        chmod((dir + "/brivane.key").c_str(), 0600);
        std::ofstream(dir + "/brivane.opt", std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<BRIVANE><Options><PortNumber>"
            << kAgentPort
            << "</PortNumber><AgentTimeOut>200</AgentTimeOut>"
               "<Traceing><NoDetach>true</NoDetach></Traceing></Options></BRIVANE>\n";
        // Every cluster device is attached to every node (the disks are
        // shared), so each node names itself as serving all three.
        std::string conf;
        for (int i = 1; i <= 3; i++)
            conf += fsOf(i) + " vrexfs" + std::to_string(i) + " " + node.host() + "\n";
        vudtest::clusterWriteFile(node.dir() + "/vrexfs.conf", conf);
        node.addEnv("VUD_DIR=" + dir);
        node.addEnv("VUD_CONFIG=" + dir + "/vud.opt");
        node.addEnv("VUD_LOG=" + logDir(n));
        node.addEnv("LD_LIBRARY_PATH=" + vudtest::buildPath("/emulation/vrex"));
    }

    // The node's number, entered into the node set.  The nodes enter one
    // after the other, before any daemon publishes the node set.
    void enter(int n) {
        std::string out;
        ASSERT_EQ(0, c_.node(n).run({tool(), "instance"}, &out)) << out;
        ASSERT_EQ(std::to_string(n) + "\n", out);
    }

    // The node's own cluster configuration, the
    // cluster daemon's stand-in and the port mapper; with add its file
    // system is added; then the daemons.
    void bringUp(int n, bool add) {
        ClusterNode &node = c_.node(n);
        std::string out;
        ASSERT_EQ(0, node.run({"mount", "--bind", node.dir() + "/vrexfs.conf",
                               "/usr/opk/vrexfs/etc/vrexfs.conf"},
                              &out))
            << out;
        // A library installed on the machine (the partial-recall library
        // the root daemon loads from its fixed path) is no part of the run.
        ASSERT_EQ(0, node.run({"/bin/sh", "-c",
                               "d=/opt/velmar/zim/client/hsm/bin; "
                               "[ ! -d $d ] || mount -t tmpfs none $d"},
                              &out))
            << out;
        node.spawn({"/usr/opk/vrexfs/bin/vrexfsd"}, {}, "vrexfsd");
        node.spawn({"rpcbind", "-f", "-w"}, {}, "rpcbind");
        ASSERT_TRUE(clusterWaitUntil(20, [&] { return node.run({"rpcinfo", "-p"}) == 0; }))
            << "no port mapper on node " << n;
        ASSERT_EQ(0, node.run({prog("vudrootd")}, &out)) << out;
        ASSERT_EQ(0, node.run({prog("vudrecalld")}, &out)) << out;
        // The monitor and the scout stay in the foreground: they are made
        // children of the node's init, as the watch daemon starts them.
        for (const char *d : {"vudmonitord", "vudscoutd"})
            ASSERT_EQ(0, node.run({"/bin/sh", "-c",
                                   "setsid -f '" + prog(d) + "' >>'" + node.dir() + "/logs/" + d +
                                       ".log' 2>&1 </dev/null"},
                                  &out))
                << out;
        for (const char *s : {"rec", "mon", "sct"})
            ASSERT_TRUE(clusterWaitUntil(30, [&] { return hasSession(s + std::to_string(n)); }))
                << "no " << s << " session on node " << n << "\n"
                << tail(log(n));
        if (add) {
            ASSERT_EQ(0, node.run({prog("vudmigfs"), "add", fsOf(n)}, &out)) << out;
            Owners o = ownersOf(fsOf(n));
            ASSERT_EQ(n, o.owner) << out;
            ASSERT_EQ(n, o.preferred);
        }
        // Through env, which replaces the node's own settings: with the
        // preload the sanitizers' runtime no longer comes first.
        std::vector<std::string> argv = {
            "env", "LD_PRELOAD=" + vudtest::buildPath("/testing/cluster/vud_zero_load.so")};
        const std::string asan = vudtest::asanOptionsWithPreload();
        if (!asan.empty())
            argv.push_back("ASAN_OPTIONS=" + asan);
        argv.insert(argv.end(), {prog("vudwatchd"), "-TRACEFILE=" + logDir(n) + "/watch.trace",
                                 "-TRACEFLAGS=RECOV"});
        watchd_[n] = node.spawn(argv, {}, "vudwatchd");
        agent_[n] = node.spawn({prog("brivane")}, {}, "brivane");
    }

    bool hasSession(const std::string &name) {
        std::string out;
        c_.node(1).up() ? c_.node(1).run({tool(), "sessions"}, &out)
                        : c_.node(3).run({tool(), "sessions"}, &out);
        return ("\n" + out).find("\n" + name + "\n") != std::string::npos;
    }

    // Every daemon of node n runs: its sessions at the broker, the agent
    // serving, the watch daemon ready.
    bool ready(int n) {
        std::string k = std::to_string(n);
        for (const char *s : {"rec", "mon", "sct", "wat"})
            if (!hasSession(s + k))
                return false;
        return vudtest::clusterReadFile(agent_[n].log).find("serving on port") !=
                   std::string::npos &&
               vudtest::clusterReadFile(watchd_[n].log).find("ready") != std::string::npos;
    }

    // The node set as node n reads it: number to Lock.
    std::map<int, int> locks(int n) {
        std::map<int, int> out;
        std::string text;
        if (c_.node(n).run({tool(), "nodes"}, &text) != 0)
            return out;
        std::istringstream in(text);
        int number, lock;
        std::string host;
        while (in >> number >> host >> lock)
            out[number] = lock;
        return out;
    }

    // The file systems node n's agent lists, one line each.
    std::string agentList(int n) {
        ClusterNode &node = c_.node(n);
        std::string cafile = inst(n) + "/brivane.crt";
        vudtest::BrivaneLoginClient login(kAgentPort, cafile);
        login.endpoint = "https://" + node.address() + ":" + std::to_string(kAgentPort) + "/";
        int64_t session = login.open();
        if (session == 0)
            return "open: " + login.fault();
        std::string failed = login.login(session, "NODEA", "SECRET");
        if (!failed.empty())
            return "login: " + failed;
        std::string out;
        std::string cmd = "python3 '" +
                          vudtest::sourcePath("/testing/cluster/failover/fs_owners_client.py") +
                          "' " + node.address() + " " + std::to_string(kAgentPort) + " '" + cafile +
                          "' " + std::to_string(session) + " " + std::to_string(login.number) +
                          " " + std::to_string(login.key);
        return vudtest::clusterShell(cmd);
    }

    // What the test shows when a step fails.
    std::string diagnose() {
        std::string d;
        for (int n = 1; n <= 3; n++) {
            d += "---- node " + std::to_string(n) + " error log ----\n" + tail(log(n));
            d += "---- node " + std::to_string(n) + " watch trace ----\n" +
                 tail(vudtest::clusterReadFile(logDir(n) + "/watch.trace"), 8000);
            for (const char *l : {"vudwatchd", "brivane"})
                d += std::string("---- ") + l + " ----\n" +
                     tail(vudtest::clusterReadFile(c_.node(n).dir() + "/logs/" + l + ".log"), 2000);
        }
        return d;
    }

    ClusterProcess watchd_[4], agent_[4];

private:
    Cluster &c_;
};

// The footprint (state time) of a file system, read through the test's own
// DMAPI session.
uint32_t footprint(const std::string &mp) {
    fsmState s{};
    if (dmiGetFSstateLocally(mp.c_str(), &s) != 0)
        return 0;
    return s.time;
}

// Whether the DMAPI session named name holds the READ disposition of the
// file system at mp: the recall daemon of that session answers its reads.
bool holdsReads(const std::string &name, const std::string &mp) {
    uint64_t sid = 0;
    if (dmiGetSidByName(name.c_str(), sid, 0) != 0 || sid == 0)
        return false;
    std::string path = mp;
    void *fsh = nullptr;
    size_t fshLen = 0;
    if (dm_path_to_fshandle(path.data(), &fsh, &fshLen) != 0)
        return false;
    std::vector<char> buf(65536);
    size_t rlen = 0;
    bool held = false;
    if (dm_getall_disp(sid, buf.size(), buf.data(), &rlen) == 0 && rlen > 0) {
        for (auto *d = reinterpret_cast<const dm_dispinfo_t *>(buf.data()); d != nullptr;
             d = DM_STEP_TO_NEXT(d, const dm_dispinfo_t *)) {
            if (DM_GET_LEN(d, di_fshandle) == fshLen &&
                memcmp(DM_GET_VALUE(d, di_fshandle, const void *), fsh, fshLen) == 0 &&
                DMEV_ISSET(DM_EVENT_READ, d->di_eventset))
                held = true;
        }
    }
    dm_handle_free(fsh, fshLen);
    return held;
}

TEST(ClusterFailover, KilledNodeTakenOverThenRolledBack) {
    if (!vudtest::clusterInner())
        return vudtest::runClusterInner("ClusterFailover.KilledNodeTakenOverThenRolledBack");
    for (const char *p : {"vudwatchd", "vudrecalld", "vudmonitord", "vudscoutd", "vudrootd",
                          "vudmigfs", "vudmigrate", "brivane"})
        ASSERT_TRUE(fs::exists(prog(p))) << p << " is not built";
    if (std::system("command -v rpcbind >/dev/null && command -v rpcinfo >/dev/null") != 0)
        vudtest::clusterSkip("no rpcbind here");
    Cluster c;
    for (int n = 1; n <= 3; n++)
        c.addImage(fsOf(n), "vrexfs" + std::to_string(n), "node" + std::to_string(n), "64M",
                   "openrecall=no");
    c.withBroker();
    std::string why;
    ASSERT_TRUE(c.start(3, &why)) << why;
    Server server;
    ASSERT_TRUE(server.start(c.base())) << vudtest::clusterReadFile(c.base() + "/relay.log");
    ClusterFailover f(c);
    for (int n = 1; n <= 3; n++)
        ASSERT_NO_FATAL_FAILURE(f.prepare(n, server.peer.port4()));
    for (int n = 1; n <= 3; n++)
        ASSERT_NO_FATAL_FAILURE(f.enter(n));
    for (int n = 1; n <= 3; n++)
        ASSERT_NO_FATAL_FAILURE(f.bringUp(n, true)) << f.diagnose();
    for (int n = 1; n <= 3; n++)
        ASSERT_TRUE(clusterWaitUntil(90, [&] { return f.ready(n); })) << "node " << n << "\n"
                                                                << f.diagnose();
    // Each watch daemon has the other two online: only a peer that was
    // online can fail.
    for (int n = 1; n <= 3; n++)
        ASSERT_TRUE(clusterWaitUntil(150, [&] { return count(f.log(n), "QRM8507W") >= 2; }))
            << "node " << n << "\n"
            << f.diagnose();

    // A file of node 2's file system migrated by node 2.
    std::string data;
    for (int i = 0; data.size() < 300000; i++)
        data += "line " + std::to_string(i) + " of the file migrated on node 2\n";
    std::string file = fsOf(2) + "/data.txt";
    vudtest::clusterWriteFile(file, data);
    std::string out;
    ASSERT_EQ(0, c.node(2).run({prog("vudmigrate"), "-TRACEFILE=" + f.logDir(2) + "/migrate.trace",
                                "-TRACEFLAGS=SM,TXN", file},
                               &out, {}, 120000))
        << out << f.diagnose() << "---- migrate trace ----\n"
        << tail(vudtest::clusterReadFile(f.logDir(2) + "/migrate.trace"), 10000)
        << "\nverbs the server received: " << server.peer.received().size();
    struct stat st {};
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(data.size()), st.st_size);
    EXPECT_LT(st.st_blocks * 512, static_cast<blkcnt_t>(data.size()) / 2) << "not a stub";

    // The test's DMAPI session, for the footprints.
    hsmSetWhoAmI("vudtest");
    XDSMAPI *facade = XDSMAPI::getXDSMAPI();
    ASSERT_EQ(1, facade->initService());
    uint64_t sid = facade->createSession(0, "vudtest", 0);
    ASSERT_NE(0u, sid);
    facade->setSID(sid);
    dmiSetSid(sid);

    // kill -9 of every process of node 2.
    size_t before[4] = {0, f.log(1).size(), 0, f.log(3).size()};
    uint32_t killedAt = static_cast<uint32_t>(time(nullptr));
    auto killed = Clock::now();
    c.node(2).killAll();
    ASSERT_TRUE(clusterWaitUntil(240, [&] { return ownersOf(fsOf(2)).owner != 2; })) << f.diagnose();
    Owners o = ownersOf(fsOf(2));
    printf("node 2's file system owned by node %d %.1f s after the kill\n", o.owner,
           std::chrono::duration<double>(Clock::now() - killed).count());
    ASSERT_TRUE(o.owner == 1 || o.owner == 3) << o.owner;
    EXPECT_EQ(2, o.preferred);
    int winner = o.owner, other = 4 - o.owner;
    ASSERT_TRUE(clusterWaitUntil(60, [&] {
        return count(f.logSince(winner, before[winner]), "QRM9472W") >= 1;
    })) << f.diagnose();
    std::string won = f.logSince(winner, before[winner]), lost = f.logSince(other, before[other]);
    for (const char *m : {"QRM8510W", "QRM9405W", "QRM9429W", "QRM9472W"})
        EXPECT_NE(std::string::npos, won.find(m)) << m << " on node " << winner << "\n" << won;
    EXPECT_NE(std::string::npos, won.find("now owns the file system " + fsOf(2)));
    EXPECT_NE(std::string::npos, lost.find("QRM8510W")) << lost;
    EXPECT_EQ(std::string::npos, lost.find("QRM9405W")) << lost;
    EXPECT_GE(footprint(fsOf(2)), killedAt);
    // The others' file systems stay where they were.
    EXPECT_EQ(1, ownersOf(fsOf(1)).owner);
    EXPECT_EQ(3, ownersOf(fsOf(3)).owner);
    for (int n : {1, 3}) {
        std::map<int, int> l = f.locks(n);
        EXPECT_EQ(1, l[2]) << "node 2's Lock as node " << n << " reads it";
    }

    // A read of the stub from node 3 gets its bytes through the new
    // owner's recall daemon: its session holds the file system's reads now.
    EXPECT_TRUE(clusterWaitUntil(30, [&] { return holdsReads("rec" + std::to_string(winner), fsOf(2)); }))
        << f.diagnose();
    EXPECT_FALSE(holdsReads("rec" + std::to_string(other), fsOf(2)));
    EXPECT_FALSE(holdsReads("rec2", fsOf(2)));
    size_t restoresBefore = server.peer.received().size();
    ASSERT_EQ(0, c.node(3).run({"cat", file}, &out, {}, 120000)) << f.diagnose();
    EXPECT_TRUE(out == data) << out.size() << " bytes read of " << data.size();
    EXPECT_GT(server.peer.received().size(), restoresBefore) << "the bytes came from the server";

    // Node 1's agent lists the three file systems with their owners.
    std::string listed = f.agentList(1);
    std::string expect;
    for (int n = 1; n <= 3; n++)
        expect += fsOf(n) + " owner " + std::to_string(n == 2 ? winner : n) + " preferred " +
                  std::to_string(n) + "\n";
    EXPECT_EQ(expect, listed) << f.diagnose();

    // Node 2 back: it takes its file system back (owner changes, preferred
    // stays), then takes node 1's over (both change).
    for (int n : {1, 3})
        before[n] = f.log(n).size();
    ASSERT_TRUE(c.node(2).start(&why)) << why;
    ASSERT_NO_FATAL_FAILURE(f.enter(2));
    ASSERT_NO_FATAL_FAILURE(f.bringUp(2, false)) << f.diagnose();
    ASSERT_TRUE(clusterWaitUntil(90, [&] { return f.ready(2); })) << f.diagnose();
    // Its watch daemon makes it active again in the node set (its Lock was
    // set by the failover); only then does the administrator switch.
    ASSERT_TRUE(clusterWaitUntil(120, [&] { return f.locks(2)[2] == 0; }))
        << "node 2 active again in the node set\n"
        << f.diagnose();
    // With failover disabled here both are refused.
    ASSERT_EQ(0, c.node(2).run({prog("vudmigfs"), "disablefailover"}, &out)) << out;
    EXPECT_NE(std::string::npos, out.find("QRM9406")) << out;
    EXPECT_EQ(2, f.locks(2)[2]);
    EXPECT_TRUE(fs::exists(c.node(2).tarnwell() + "/config/failoverDisabled"));
    EXPECT_NE(0, c.node(2).run({prog("vudmigfs"), "rollback"}, &out));
    EXPECT_NE(std::string::npos, out.find("QRM9443E")) << out;
    EXPECT_NE(0, c.node(2).run({prog("vudmigfs"), "takeover", fsOf(1)}, &out));
    EXPECT_NE(std::string::npos, out.find("QRM9443E")) << out;
    EXPECT_EQ(winner, ownersOf(fsOf(2)).owner);
    EXPECT_EQ(1, ownersOf(fsOf(1)).owner);
    ASSERT_EQ(0, c.node(2).run({prog("vudmigfs"), "enablefailover"}, &out)) << out;
    EXPECT_EQ(0, f.locks(2)[2]);
    EXPECT_FALSE(fs::exists(c.node(2).tarnwell() + "/config/failoverDisabled"));
    ASSERT_EQ(0, c.node(2).run({prog("vudmigfs"), "rollback"}, &out)) << out << f.diagnose();
    o = ownersOf(fsOf(2));
    EXPECT_EQ(2, o.owner);
    EXPECT_EQ(2, o.preferred);
    ASSERT_EQ(0, c.node(2).run({prog("vudmigfs"), "takeover", fsOf(1)}, &out)) << out;
    o = ownersOf(fsOf(1));
    EXPECT_EQ(2, o.owner);
    EXPECT_EQ(2, o.preferred);
    EXPECT_EQ(3, ownersOf(fsOf(3)).owner);

    // Failover disabled on the survivors: node 2 killed again is only
    // reported.
    EXPECT_EQ(0, f.locks(1)[2]);
    // Only a peer the survivors have back online can fail again.
    for (int n : {1, 3})
        ASSERT_TRUE(clusterWaitUntil(150, [&] {
            std::string s = f.logSince(n, before[n]);
            return s.find("node2 (node 2) has recovered") != std::string::npos ||
                   s.find("node2 (node 2) is online") != std::string::npos;
        })) << "node " << n << " has node 2 back\n"
            << f.diagnose();
    for (int n : {1, 3})
        vudtest::clusterWriteFile(c.node(n).tarnwell() + "/config/failoverDisabled", "");
    for (int n : {1, 3})
        before[n] = f.log(n).size();
    c.node(2).killAll();
    for (int n : {1, 3})
        ASSERT_TRUE(clusterWaitUntil(200, [&] {
            std::string s = f.logSince(n, before[n]);
            return s.find("QRM8510W") != std::string::npos && s.find("QRM9412W") != std::string::npos;
        })) << "node " << n << "\n"
            << f.diagnose();
    // A failover would begin after its base delay of 20 s; nothing may
    // come of the failure in that time.
    usleep(25 * 1000000);
    for (int n : {1, 3}) {
        std::string s = f.logSince(n, before[n]);
        for (const char *m : {"QRM9405W", "QRM9429W", "QRM9472W"})
            EXPECT_EQ(std::string::npos, s.find(m)) << m << " on node " << n << "\n" << s;
    }
    EXPECT_EQ(2, ownersOf(fsOf(2)).owner);
    EXPECT_EQ(2, ownersOf(fsOf(1)).owner);

    facade->destroySession(sid, 1);
    dmiSetSid(0);
    for (int n : {1, 3}) {
        kill(f.watchd_[n].pid, SIGKILL);
        kill(f.agent_[n].pid, SIGKILL);
    }
}

} // namespace
