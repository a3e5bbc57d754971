// The server session for a file system against two storage-server test
// peers (stanzas SRVA and SRVB on loopback TCP).  The managed file systems
// are loop-mounted ext4 images in a private mount namespace, named in the
// cluster configuration under an empty /usr/opk/vrexfs; this node is
// instance 1.  Each test runs again under testing/isolate and does its work
// there, in a process of its own (the session memory is process-wide).
#include "hsm/common/hsm_check_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "hsm/cluster/node_instance.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/tests/wire_items.h"
#include "platform/mount_vrex.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "testing/build_paths.h"
#include "testing/captured_output.h"
#include "testing/child_run.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/node_password.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"
#include "testing/managed_node.h"
#include "verbs/verb_table.h"

namespace {

namespace fs = std::filesystem;
using namespace vudpeer;

void writeFile(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// One storage server: the peer with sign-on, transactions and the account
// NODEA / secret; capability 2 (space management) unless told otherwise.
struct Server {
    explicit Server(bool spaceMgmt = true, bool lanFree = false) {
        setCapability(signOn.server.funcMap, 6);
        if (spaceMgmt)
            setCapability(signOn.server.funcMap, HSM_FUNC_SPACE_MGMT);
        if (lanFree)
            setCapability(signOn.server.funcMap, HSM_FUNC_LANFREE_SPACE_MGMT);
        installSignOnHandlers(peer, signOn);
        txn = installTxnHandlers(peer);
        logon.install(peer, *txn);
        logon.setAccount("NODEA", {"secret", false, false});
        txn->setStandardPolicySet();
        started = peer.startOnOptionsPort();
    }
    int verbs(uint32_t code) const {
        int n = 0;
        for (const ReceivedVerb &v : peer.received())
            n += v.code == code;
        return n;
    }
    // Sign-ons and policy loads seen so far.
    int signOns() const { return verbs(kIdentify); }
    int policyLoads() const { return verbs(vc::PSQry); }

    SignOnServer signOn;
    StoragePeer peer;
    std::shared_ptr<PeerTxnState> txn;
    LogonServer logon{signOn};
    bool started = false;
};

std::string stanza(const char *name, const Server &s, const std::string &root,
                   const std::string &extra) {
    return std::string("SERVERNAME ") + name +
           "\n   COMMMETHOD TCPIP\n   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT " +
           std::to_string(s.peer.port4()) +
           "\n   NODENAME NODEA\n" +
           "   PASSWORDDIR " + root + "\n" + extra;
}

// The in-process end of a LAN-free path whose storage agent is gone: it
// takes each connection and ends it at once, so the session falls back to
// the direct path.
class GoneAgent {
public:
    GoneAgent() {
        psSetThreadMode(1);
        pool_ = VUDP_CREATE(64);
        listener_ = commNewCommMethod(pool_);
        commLoad(listener_, 5);
        commSetCommOption(listener_, 0, const_cast<char *>("VS_LANFreeMode"));
        started_ = commInitInbound(listener_, 0) == 0;
        if (started_)
            thread_ = std::thread([this] {
                for (;;) {
                    Comm_p *end = commNewCommMethod(pool_);
                    commLoad(end, 5);
                    if (commAcceptInbound(listener_, &end, 0, 0, 0) != 0)
                        break;
                    commClose(end);
                }
            });
    }
    ~GoneAgent() {
        if (started_) {
            commTerminateInbound(listener_);
            thread_.join();
        }
        VUDP_DESTROY(pool_);
    }
    bool started() const { return started_; }

private:
    int pool_ = 0;
    Comm_p *listener_ = nullptr;
    bool started_ = false;
    std::thread thread_;
};

// What every child sets up: the cluster configuration with three mounted
// file systems (fs1 and fs2 served by SRVA, fs3 by SRVB), an installation
// directory with the catalogue and the system options, and the start-up of
// a space-management command with a trace of its own.
class ChildWorld {
public:
    // extra: more options of every stanza.
    ChildWorld(const Server &a, const Server &b, const std::string &extra = "") {
        root = getenv("VUD_CHKSESS_ROOT");
        vudtest::prepareNodeInstance();
        fs1 = root + "/fs1";
        fs2 = root + "/fs2";
        fs3 = root + "/fs3";
        unmanaged = root + "/plain";
        std::string conf;
        for (const std::string &f : {fs1, fs2, fs3, unmanaged})
            conf += f + " vrex" + f.substr(f.rfind('/') + 1) + " " + vudtest::hostName() + "\n";
        writeFile(VREX_FS_CONFIG, conf);
        mounts = std::make_unique<vudtest::LoopMounts>(root);
        ok = mounts->mount("fs1") && mounts->mount("fs2") && mounts->mount("fs3") &&
             mounts->mount("plain");

        std::string dir = root + "/inst";
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        writeFile(dir + "/vud.sys", "MIGRATESERVER SRVA\n" + stanza("SRVA", a, root, extra) +
                                        stanza("SRVB", b, root, extra));
        writeFile(dir + "/vud.opt", "");
        // The node's password as the space-management client keeps it
        // (PASSWORDACCESS GENERATE): one record per stanza.
        std::string pswdFile = root + "/ZIM.PWD";
        for (const char *server : {"SRVA", "SRVB"}) {
            ok = ok && vudtest::writeNodePassword(pswdFile, server) == 0;
        }
        trace = root + "/trace.out";
        setenv("VUD_DIR", dir.c_str(), 1);
        setenv("VUD_CONFIG", (dir + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", root.c_str(), 1);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        args = {"vudmigrate", "-TRACEFILE=" + trace, "-TRACEFLAGS=SM,SESSION"};
        for (std::string &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        ok = ok && smInitOptFile(static_cast<int>(args.size()), argv.data(), nullptr) == 0;
        HSMGlobalCB::GetHsmCB()->commandId = 14;
        // The configurations are written once the options (MIGRATESERVER)
        // are in force.
        configure(fs1, "SRVA");
        configure(fs2, "SRVA");
        configure(fs3, "SRVB");
    }
    ~ChildWorld() {
        smPostProc();
        if (::testing::Test::HasFailure()) {
            std::string text = readFile(trace);
            fprintf(stderr, "---- trace ----\n%s\n", text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
        }
    }

    void configure(const std::string &fsName, const char *stanzaName) {
        fs::create_directories(fsName + "/.Tarnwell");
        HsmFsEntry e(fsName);
        e.m_spOwnerNode = 1;
        e.m_spPreferredNode = 1;
        e.m_fsStanza = stanzaName;
        e.writeConfig();
    }

    std::string root, fs1, fs2, fs3, unmanaged, trace;
    std::unique_ptr<vudtest::LoopMounts> mounts;
    std::vector<std::string> args;
    std::vector<char *> argv;
    bool ok = false;
};

// Runs the test again isolated; true in the isolated child, which then does
// the work.
bool inIsolatedChild(const char *test, bool *skipped) {
    *skipped = false;
    if (getenv("VUD_CHKSESS_CHILD") != nullptr)
        return true;
    if (getuid() != 0) {
        *skipped = true;
        return false;
    }
    std::string freeLoop;
    if (vudtest::runCaptured({"losetup", "-f"}, &freeLoop) != 0 ||
        vudtest::trimmed(freeLoop).empty()) {
        *skipped = true;
        return false;
    }
    char tmpl[] = "/tmp/vudchksessXXXXXX";
    std::string root = mkdtemp(tmpl);
    vudtest::MadeDirs made({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"});
    int rc = vudtest::runIsolatedShowing({"/usr/opk/vrexfs", "/etc/pelk/Tarnwell"},
                                         {{"VUD_CHKSESS_CHILD", "1"}, {"VUD_CHKSESS_ROOT", root}},
                                         std::string("HsmCheckSession.") + test);
    fs::remove_all(root);
    if (rc == 125)
        *skipped = true;
    else
        EXPECT_EQ(0, rc) << "the isolated run failed";
    return false;
}

#define ISOLATED(name)                                                                     \
    bool skipped = false;                                                                  \
    if (!inIsolatedChild(name, &skipped)) {                                                \
        if (skipped)                                                                       \
            GTEST_SKIP() << "needs root, a free loop device and a private mount namespace"; \
        return;                                                                            \
    }

TEST(HsmCheckSession, SameFileSystemOrStanzaOnlyChecksTheSession) {
    ISOLATED("SameFileSystemOrStanzaOnlyChecksTheSession");
    Server a, b;
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b);
    ASSERT_TRUE(w.ok);

    Sess_o *s = nullptr;
    int changed = 0;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, &changed, 1));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(1, changed); // the first session of the process
    EXPECT_EQ(HSMGlobalCB::GetHsmCB()->threadSession(), s);
    EXPECT_STREQ("SRVA", optionsP->servername);
    EXPECT_EQ(1, a.peer.sessionsAccepted());
    int loads = a.policyLoads();
    EXPECT_GE(loads, 1);

    // The same file system, then another of the same stanza: the session
    // stays, and a load policy after the first call is not honoured.
    changed = 0;
    Sess_o *again = nullptr;
    EXPECT_EQ(0, HsmCheckSession(&again, SESS_LOAD_POLICY, w.fs1.c_str(), 0, &changed, 1));
    EXPECT_EQ(s, again);
    EXPECT_EQ(0, HsmCheckSession(&again, SESS_LOAD_POLICY, w.fs2.c_str(), 0, &changed, 1));
    EXPECT_EQ(s, again);
    EXPECT_EQ(0, HsmCheckSession(&again, SESS_LOAD_POLICY, w.fs1.c_str(), 0, &changed, 1));
    EXPECT_EQ(0, changed);
    EXPECT_EQ(1, a.peer.sessionsAccepted());
    EXPECT_EQ(1, a.signOns());
    EXPECT_EQ(loads, a.policyLoads());
    EXPECT_EQ(0, b.peer.sessionsAccepted());

    // forceNew forgets the memory: a new session, the policy loaded.
    changed = 0;
    EXPECT_EQ(0, HsmCheckSession(&again, SESS_LOAD_POLICY, w.fs1.c_str(), 1, &changed, 1));
    EXPECT_EQ(1, changed);
    EXPECT_EQ(2, a.peer.sessionsAccepted());
    EXPECT_GT(a.policyLoads(), loads);

    std::string trace = readFile(w.trace);
    EXPECT_NE(std::string::npos,
              trace.find("Using server stanza SRVA for file system " + w.fs2)) << trace;
}

TEST(HsmCheckSession, AnotherStanzaClosesTheOldSessionFirst) {
    ISOLATED("AnotherStanzaClosesTheOldSessionFirst");
    Server a, b;
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b);
    ASSERT_TRUE(w.ok);

    Sess_o *s = nullptr;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    EXPECT_EQ(0, a.verbs(vc::SignOff));
    int changed = 0;
    Sess_o *t = nullptr;
    ASSERT_EQ(0, HsmCheckSession(&t, SESS_LOAD_POLICY, w.fs3.c_str(), 0, &changed, 1));
    EXPECT_EQ(1, changed);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(sSignedOn, t->state);
    EXPECT_STREQ("SRVB", optionsP->servername);
    // The old session signed off before the new one signed on.
    EXPECT_EQ(1, a.verbs(vc::SignOff));
    EXPECT_EQ(1, b.peer.sessionsAccepted());
    EXPECT_EQ(1, b.signOns());
    std::string trace = readFile(w.trace);
    size_t closing = trace.find("Closing old session with server");
    size_t opening = trace.find("Opening new session with the server", closing);
    EXPECT_NE(std::string::npos, closing) << trace;
    EXPECT_NE(std::string::npos, opening) << trace;

    // And back.
    changed = 0;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs2.c_str(), 0, &changed, 1));
    EXPECT_EQ(1, changed);
    EXPECT_EQ(1, b.verbs(vc::SignOff));
    EXPECT_EQ(2, a.peer.sessionsAccepted());
}

TEST(HsmCheckSession, UnmanagedFileSystemIsNeverRemembered) {
    ISOLATED("UnmanagedFileSystemIsNeverRemembered");
    Server a, b;
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b);
    ASSERT_TRUE(w.ok);

    Sess_o *s = nullptr;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    // Mounted but without a configuration: 810 each time, however often it
    // is asked for; the session of fs1 is left alone.
    std::string out = vudtest::messagesOf([&] {
        EXPECT_EQ(HSM_RC_FS_NOT_CONFIGURED,
                  HsmCheckSession(&s, SESS_LOAD_POLICY, w.unmanaged.c_str(), 0, nullptr, 1));
        EXPECT_EQ(HSM_RC_FS_NOT_CONFIGURED,
                  HsmCheckSession(&s, SESS_LOAD_POLICY, w.unmanaged.c_str(), 0, nullptr, 1));
    });
    EXPECT_EQ(1, a.peer.sessionsAccepted());
    EXPECT_EQ(0, a.verbs(vc::SignOff));
    EXPECT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    EXPECT_EQ(1, a.peer.sessionsAccepted());
}

TEST(HsmCheckSession, LanFreeIsGivenUpAgainstAServerWithoutIt) {
    ISOLATED("LanFreeIsGivenUpAgainstAServerWithoutIt");
    Server a, b;
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b, "   ENABLELANFREE YES\n");
    ASSERT_TRUE(w.ok);
    GoneAgent agent;
    ASSERT_TRUE(agent.started());

    Sess_o *s = nullptr;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(0, optionsP->enablelanfree);
    EXPECT_EQ(0, s->sessGetUint8(61)); // the direct path
    // The LAN-free session, then the one reopened without it.
    EXPECT_EQ(2, a.peer.sessionsAccepted());
    EXPECT_EQ(1, count(readFile(w.trace), "Server is pre V522, so can't do lanfree hsm."));

    // LAN-free stays off for the rest of the process.
    EXPECT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs3.c_str(), 0, nullptr, 1));
    EXPECT_EQ(1, b.peer.sessionsAccepted());
    EXPECT_EQ(1, count(readFile(w.trace), "Server is pre V522, so can't do lanfree hsm."));
}

TEST(HsmCheckSession, LanFreeStaysOnAgainstAServerThatCanDoIt) {
    ISOLATED("LanFreeStaysOnAgainstAServerThatCanDoIt");
    Server a(true, true), b;
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b, "   ENABLELANFREE YES\n");
    ASSERT_TRUE(w.ok);
    GoneAgent agent;
    ASSERT_TRUE(agent.started());

    Sess_o *s = nullptr;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    EXPECT_EQ(1, optionsP->enablelanfree);
    EXPECT_EQ(1, a.peer.sessionsAccepted());
    EXPECT_EQ(0, count(readFile(w.trace), "so can't do lanfree hsm"));
}

TEST(HsmCheckSession, ServerWithoutSpaceManagementIs822) {
    ISOLATED("ServerWithoutSpaceManagementIs822");
    Server a, b(false);
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b);
    ASSERT_TRUE(w.ok);

    Sess_o *s = nullptr;
    EXPECT_EQ(HSM_RC_NO_SPACE_MGMT,
              HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs3.c_str(), 0, nullptr, 1));
    // The session stays open.
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_EQ(0, b.verbs(vc::SignOff));
}

TEST(HsmCheckSession, WithoutFileSystemTheMigrationServerIsUsed) {
    ISOLATED("WithoutFileSystemTheMigrationServerIsUsed");
    Server a, b;
    ASSERT_TRUE(a.started && b.started);
    ChildWorld w(a, b);
    ASSERT_TRUE(w.ok);

    // Every call reads the system options again: a fresh session each time.
    Sess_o *s = nullptr;
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, nullptr, 0, nullptr, 1));
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(sSignedOn, s->state);
    EXPECT_STREQ("SRVA", optionsP->servername);
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, nullptr, 0, nullptr, 1));
    EXPECT_EQ(2, a.peer.sessionsAccepted());

    // Multi-server mode with a server named on the command line: the file
    // system plays no part.
    optionsP->hsmmultiserver = 1;
    snprintf(HSMGlobalCB::GetHsmCB()->serverName, HSM_CB_SERVER_SIZE, "SRVB");
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    ASSERT_EQ(0, HsmCheckSession(&s, SESS_LOAD_POLICY, w.fs1.c_str(), 0, nullptr, 1));
    EXPECT_STREQ("SRVB", optionsP->servername);
    EXPECT_EQ(2, b.peer.sessionsAccepted());
    EXPECT_EQ(2, a.peer.sessionsAccepted());
}

} // namespace
