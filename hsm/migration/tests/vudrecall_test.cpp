// The selective recall command vudrecall as a program, through the real
// kernel (recall_kernel_fixture.h): it signs on to the test peer through
// its option files, makes a stub resident, recalls only the range of
// -offset and -size, answers 9101 for a resident file, refuses a partial
// recall with -recursive (1107) and ends a loop of symbolic links among
// its operands.
#include "hsm/migration/tests/recall_kernel_fixture.h"

#include <fstream>
#include <filesystem>

#include "fileio/partial_recall_loader.h"
#include "hsm/common/hsm_check_session.h"
#include "messages/trace.h"
#include "hsm/common/hsm_fs_entry.h"
#include "hsm/common/migfs_admin.h"
#include "options/tests/wire_items.h"
#include "session/password_file.h"
#include "verbs/verb_table.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_txn.h"
#include "testing/isolate_dirs.h"
#include "testing/rootd_netns.h"
#include "testing/test_user.h"
#include "hsm/dmapi/dmi_state_file.h"
#include <sys/mount.h>
#include <sys/wait.h>

namespace {

using namespace recallkernel;
namespace fs = std::filesystem;

const char kInner[] = "VUD_VUDRECALL_KERNEL_INNER";

class VudrecallKernel : public RecallKernelPeer {
protected:
    const char *innerVariable() const override { return kInner; }
    const char *suiteName() const override { return "VudrecallKernel"; }
    std::vector<std::string> isolatedDirs() const override {
        return {"/etc/pelk/Tarnwell", "/usr/opk/vrexfs", "/opt/velmar", kProgramSocketDir};
    }
    bool programSocket() const override { return true; }
    // More options of the server stanza.
    virtual std::string stanzaExtra() const { return ""; }
    // Where the catalogue and the option files live, and the password
    // file's directory.
    virtual std::string installDir() const { return base + "/inst"; }
    virtual std::string passwordDir() const { return base; }

    void SetUp() override {
        RecallKernelPeer::SetUp();
        if (base.empty() || HasFatalFailure())
            return;
        // The program's own peer over the same objects (the options take
        // ports up to 32767 only): sign-on with the account NODEA / secret,
        // space management offered.
        vudpeer::setCapability(signOn.server.funcMap, 6);
        vudpeer::setCapability(signOn.server.funcMap, HSM_FUNC_SPACE_MGMT);
        vudpeer::setCapability(signOn.server.funcMap, 30);
        vudpeer::setCapability(signOn.server.funcMap, 43);
        vudpeer::installSignOnHandlers(progPeer, signOn);
        progTxn = vudpeer::installTxnHandlers(progPeer);
        logon.install(progPeer, *progTxn);
        logon.setAccount("NODEA", {"secret", false, false});
        vudpeer::installObjectHandlers(progPeer, progTxn, store);
        progRestore = vudpeer::installRestoreHandlers(progPeer, store);
        // The file space of the managed file system (the recall command
        // names its objects by it); the command inserts nothing, so the
        // inventory's end of transaction may take the object store's place.
        fileSpaces = std::make_shared<vudpeer::PeerFileSpaceStore>();
        vudpeer::PeerFileSpace space;
        space.id = 1;
        space.name = mnt;
        fileSpaces->add("NODEA", space);
        vudpeer::installFileSpaceHandlers(progPeer, progTxn, fileSpaces);
        progTxn->setStandardPolicySet();
        bool started = progPeer.startOnOptionsPort();
        ASSERT_TRUE(started);
        // The installation directory: catalogue, system and user options.
        inst = installDir();
        fs::create_directories(inst + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      inst + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        putFile(inst + "/vud.sys", "MIGRATESERVER SRVA\nSERVERNAME SRVA\n   COMMMETHOD TCPIP\n"
                                   "   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT " +
                                       std::to_string(progPeer.port4()) +
                                       "\n   NODENAME NODEA\n   PASSWORDDIR " + passwordDir() + "/\n" + stanzaExtra());
        putFile(inst + "/vud.opt", "");
        std::string pswdFile = passwordDir() + "/ZIM.PWD";
        pswdFileInfo info{};
        info.path = pswdFile.data();
        psSetUpCryptoKey(info.key, "NODEA");
        info.keyReady = 1;
        ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECRET", "NODEA",
                                   "SRVA", (passwordDir() + "/").c_str(), inst.c_str(), nullptr,
                                   pswdFile.c_str()));
        HsmFsEntry e(mnt);
        e.m_spOwnerNode = 1;
        e.m_spPreferredNode = 1;
        e.m_fsStanza = "SRVA";
        e.writeConfig();
        // The partial-file-recall library where a root program loads it.
        fs::create_directories(fs::path(PFR_LIBRARY_PATH).parent_path());
        fs::copy_file(vudtest::buildPath("/emulation/quendor/libQuendor.so"), PFR_LIBRARY_PATH,
                      fs::copy_options::overwrite_existing);
        chmod(PFR_LIBRARY_PATH, 0755);
        TEST_PFRMINREGSIZE.set = 1;
        TEST_PFRMINREGSIZE.number = 65536;
    }
    void TearDown() override {
        if (!base.empty())
            progPeer.stop();
        RecallKernelPeer::TearDown();
        // Only once the peers' threads, which read it, are gone.
        TEST_PFRMINREGSIZE.set = 0;
    }

    // vudrecall with args: its exit code and what it wrote.
    struct Run {
        int code = -1;
        std::string text;
    };
    Run vudrecall(const std::vector<std::string> &args) {
        Run r;
        const std::string trace = base + "/trace.out";
        std::vector<std::string> argv = {vudtest::buildPath("/programs/vudrecall"),
                                         "-TRACEFILE=" + trace, "-TRACEFLAGS=SM,SESSION,GENERAL"};
        argv.insert(argv.end(), args.begin(), args.end());
        setenv("VUD_DIR", inst.c_str(), 1);
        setenv("VUD_CONFIG", (inst + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", base.c_str(), 1);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        // The cluster file system's library, which the directory scan opens.
        setenv("LD_LIBRARY_PATH", vudtest::buildPath("/emulation/vrex").c_str(), 1);
        vudtest::KernelChild c;
        c.start(argv, true);
        EXPECT_TRUE(c.waitMs(30000)) << "vudrecall ended";
        if (!c.ended()) {
            kill(c.pid, SIGKILL);
            c.waitMs(1000);
        }
        r.code = c.code();
        r.text = c.text;
        if (::testing::Test::HasFailure()) {
            std::string t = vudtest::kernelReadFile(trace);
            fprintf(stderr, "---- trace ----\n%s\n",
                    t.substr(t.size() > 4000 ? t.size() - 4000 : 0).c_str());
        }
        return r;
    }

    vudpeer::StoragePeer progPeer;
    std::shared_ptr<vudpeer::PeerTxnState> progTxn;
    std::shared_ptr<vudpeer::PeerRestore> progRestore;
    std::shared_ptr<vudpeer::PeerFileSpaceStore> fileSpaces;
    vudpeer::SignOnServer signOn;
    vudpeer::LogonServer logon{signOn};
    std::string inst;
};

// vudrecall -detail FILE: the stub becomes resident with its bytes and the
// end of the recall is reported; a resident file gives 9101 and exit 1.
TEST_F(VudrecallKernel, AStubBecomesResidentAndAResidentFileIsReported) {
    if (runOuter("AStubBecomesResidentAndAResidentFileIsReported"))
        return;
    const std::string path = mnt + "/f";
    const std::string original = pattern(400000, 'v');
    putFile(path, original);
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x11));
    watch(path);

    Run r = vudrecall({"-detail", path});
    EXPECT_EQ(0, r.code) << r.text;
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path)) << r.text;
    EXPECT_NE(std::string::npos, r.text.find("Recall processing finished.")) << r.text;
    EXPECT_TRUE(vudtest::kernelReadFile(path) == original);

    putFile(mnt + "/plain", "resident");
    r = vudrecall({mnt + "/plain"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.text.find("QRM9101W")) << r.text;
}

// -offset and -size recall that range alone; with -recursive the partial
// recall is refused with 1107 and nothing is recalled.
TEST_F(VudrecallKernel, APartialRangeAndItsRefusalWithRecursion) {
    if (runOuter("APartialRangeAndItsRefusalWithRecursion"))
        return;
    const size_t mib = 1 << 20;
    const std::string path = mnt + "/p";
    const std::string original = pattern(3 * mib, 'q');
    putFile(path, original);
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x22, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL));
    watch(path);

    Run r = vudrecall({"-offset=2M", "-size=100K", "-recursive", path});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.text.find("QRM1107E")) << r.text;
    EXPECT_EQ(0, eventsHandled());

    r = vudrecall({"-offset=2M", "-size=100K", path});
    EXPECT_EQ(0, r.code) << r.text;
    EXPECT_GE(eventsHandled(), 1);
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path)) << "the rest stays on the server";
    std::vector<dm_region_t> g = regions(path);
    ASSERT_FALSE(g.empty());
    EXPECT_NE(0u, g[0].rg_flags & DM_REGION_READ) << "the head was not recalled";
    const int events = eventsHandled();
    std::string got(100 * 1024, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ssize_t(got.size()), pread(fd, &got[0], got.size(), off_t(2 * mib)));
    close(fd);
    EXPECT_TRUE(got == original.substr(2 * mib, got.size()));
    EXPECT_EQ(events, eventsHandled()) << "the range reads without an event";
}

// Operands that are symbolic links to each other: the command ends with a
// refusal instead of following them for ever.
TEST_F(VudrecallKernel, ALoopOfLinkOperandsEnds) {
    if (runOuter("ALoopOfLinkOperandsEnds"))
        return;
    ASSERT_EQ(0, symlink((mnt + "/l2").c_str(), (mnt + "/l1").c_str()));
    ASSERT_EQ(0, symlink((mnt + "/l1").c_str(), (mnt + "/l2").c_str()));
    Run r = vudrecall({mnt + "/l1"});
    EXPECT_EQ(1, r.code);
    EXPECT_NE(std::string::npos, r.text.find("QRM1081E")) << r.text;
}

} // namespace

namespace {

// An ordinary user's vudrecall: the same world in a private network and
// mount namespace with a port mapper and the root daemon, through which
// the user's command reaches DMAPI and has its partial recall requested.
class VudrecallUserKernel : public VudrecallKernel {
protected:
    const char *innerVariable() const override { return vudtest::kRootdInnerVar; }
    const char *suiteName() const override { return "VudrecallUserKernel"; }
    // The user's command signs on through the trusted agent, which reads
    // the node's password from the installation's password directory and
    // serves the users of the group GROUPS names.
    std::string stanzaExtra() const override {
        return "   PASSWORDACCESS GENERATE\n" +
               (user ? "   GROUPS " + user->name() + "\n" : std::string());
    }
    std::string installDir() const override { return agentDir; }
    std::string passwordDir() const override { return "/etc/pelk"; }
    // The broker line's openrecall: no keeps the reads' own ranges.
    virtual const char *openRecall() const { return "no"; }
    bool runOuter(const char *test) override {
        if (vudtest::rootdInner())
            return false;
        vudtest::MadeDirs made({"/usr/opk", "/opt/velmar"});
        vudtest::runRootdInner((std::string(suiteName()) + "." + test).c_str());
        return true;
    }
    void startBroker() override {
        user = std::make_unique<vudtest::TestUser>("vrcl");
        ASSERT_TRUE(user->ok()) << user->why();
        ns = std::make_unique<vudtest::RootdNetns>();
        mnt = base + "/mnt";
        mkdir(mnt.c_str(), 0755);
        const std::string img = base + "/ext4.img";
        if (std::system(("truncate -s 64M '" + img + "' && mkfs.ext4 -q -F -b 4096 '" + img +
                         "' >/dev/null 2>&1 && mount -o loop '" + img + "' '" + mnt + "'")
                            .c_str()) != 0)
            vudtest::rootdSkip("no loop-mounted ext4 here");
        chmod(mnt.c_str(), 0755);
        ns->addBrokerLine("managed " + mnt + " store=" + mnt + "/.vuddmapi openrecall=" +
                          openRecall());
        ASSERT_TRUE(ns->setUp("GROUPS " + user->name()));
        ASSERT_EQ(0, mount("none", "/usr/opk", "tmpfs", 0, "mode=0755"));
        ASSERT_EQ(0, mount("none", "/opt/velmar", "tmpfs", 0, "mode=0755"));
        // The password directory, with the node's configuration directory
        // (the daemon's pid file) made again on it.
        ASSERT_EQ(0, mount("none", "/etc/pelk", "tmpfs", 0, "mode=0755"));
        fs::create_directories("/etc/pelk/Tarnwell");
        fs::create_directories(agentDir);
    }
    void SetUp() override {
        VudrecallKernel::SetUp();
        if (base.empty() || HasFatalFailure())
            return;
        // The user is of the space-management group: it may read the state
        // file and keep its logs in the node's transaction directory.
        chown((mnt + "/" + DMI_STATE_FILE_NAME).c_str(), 0, user->gid());
        const std::string logDir = mnt + "/.Tarnwell/logdir/translog1";
        fs::create_directories(logDir);
        chown(logDir.c_str(), 0, user->gid());
        chmod(logDir.c_str(), 02770);
        // The command and the trusted agent it signs on through (beside
        // it, owned by root and set-id), in the installation directory.
        fs::create_directories(agentDir);
        for (const char *program : {"vudrecall", "vudmigrate"})
            fs::copy_file(vudtest::buildPath(std::string("/programs/") + program),
                          agentDir + "/" + program, fs::copy_options::overwrite_existing);
        fs::copy_file(vudtest::buildPath("/programs/vudpux"), agentDir + "/vudpux",
                      fs::copy_options::overwrite_existing);
        ASSERT_EQ(0, chown((agentDir + "/vudpux").c_str(), 0, 0));
        ASSERT_EQ(0, chmod((agentDir + "/vudpux").c_str(), 04755));
        ns->addDaemonEnv("LD_LIBRARY_PATH=" + vudtest::buildPath("/emulation/vrex"));
        ASSERT_EQ(0, ns->startDaemon());
        ASSERT_GT(ns->waitDaemonReady(), 0);
    }
    void TearDown() override {
        VudrecallKernel::TearDown();
        ns.reset();
    }
    // vudrecall as the user.
    Run userVudrecall(const std::vector<std::string> &args) {
        return userCommand("vudrecall", args);
    }
    // The user's trace of its last command.
    std::string userTrace() const { return vudtest::kernelReadFile(base + "/userlogs/trace.out"); }
    // A command of the installation directory as the user.
    Run userCommand(const std::string &program, const std::vector<std::string> &args) {
        Run r;
        const std::string logs = base + "/userlogs";
        fs::create_directories(logs);
        chown(logs.c_str(), user->uid(), user->gid());
        const std::string trace = logs + "/trace.out";
        unlink(trace.c_str());
        std::vector<std::string> argv = {agentDir + "/" + program, "-TRACEFILE=" + trace,
                                         "-TRACEFLAGS=SM,SESSION,GENERAL,ENTER,RESTORE"};
        argv.insert(argv.end(), args.begin(), args.end());
        setenv("VUD_DIR", inst.c_str(), 1);
        setenv("VUD_CONFIG", (inst + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", logs.c_str(), 1);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        setenv("LD_LIBRARY_PATH", vudtest::buildPath("/emulation/vrex").c_str(), 1);
        // In a sanitizer build: the RPC library keeps 16 bytes of every
        // client creation after the first, which the leak checker is told
        // to pass over (as in the root daemon's client tests).
        const std::string supp = logs + "/lsan.supp";
        { std::ofstream(supp) << "leak:libtirpc.so\n"; }
        const char *lsan = getenv("LSAN_OPTIONS");
        std::string lsanWas = lsan != nullptr ? lsan : "";
        setenv("LSAN_OPTIONS",
               ((lsanWas.empty() ? "" : lsanWas + ":") + "suppressions=" + supp).c_str(), 1);
        int p[2];
        EXPECT_EQ(0, pipe(p));
        pid_t pid = fork();
        if (pid == 0) {
            dup2(p[1], 1);
            dup2(p[1], 2);
            close(p[0]);
            if (!vudtest::becomeUser(user->uid(), user->gid()))
                _exit(98);
            std::vector<char *> a;
            for (auto &s : argv)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(p[1]);
        char buf[4096];
        ssize_t n;
        while ((n = read(p[0], buf, sizeof buf)) > 0)
            r.text.append(buf, size_t(n));
        close(p[0]);
        int st = 0;
        waitpid(pid, &st, 0);
        if (lsan != nullptr)
            setenv("LSAN_OPTIONS", lsanWas.c_str(), 1);
        else
            unsetenv("LSAN_OPTIONS");
        r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (::testing::Test::HasFailure() || r.code != 0) {
            std::string t = vudtest::kernelReadFile(trace);
            fprintf(stderr, "---- user trace ----\n%s\n",
                    t.substr(t.size() > 5000 ? t.size() - 5000 : 0).c_str());
        }
        return r;
    }
    const std::string agentDir = "/opt/velmar/zim/client/ba/bin";
    std::unique_ptr<vudtest::TestUser> user;
    std::unique_ptr<vudtest::RootdNetns> ns;
};

// The user's partial recall: the range is requested through the root
// daemon and comes back alone; the file stays a stub.
TEST_F(VudrecallUserKernel, AnOrdinaryUsersPartialRecallGoesThroughTheDaemon) {
    if (runOuter("AnOrdinaryUsersPartialRecallGoesThroughTheDaemon"))
        return;
    const size_t mib = 1 << 20;
    const std::string path = mnt + "/u";
    const std::string original = pattern(3 * mib, 'u');
    putFile(path, original, 0640);
    ASSERT_EQ(0, chown(path.c_str(), user->uid(), user->gid()));
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x33, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL));
    watch(path);

    Run r = userVudrecall({"-offset=1M", "-size=64K", path});
    EXPECT_EQ(0, r.code) << r.text;
    EXPECT_GE(eventsHandled(), 1);
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    const int events = eventsHandled();
    std::string got(64 * 1024, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ssize_t(got.size()), pread(fd, &got[0], got.size(), off_t(mib)));
    close(fd);
    EXPECT_TRUE(got == original.substr(mib, got.size()));
    EXPECT_EQ(events, eventsHandled()) << "the range reads without an event";

    // A stub the user may not read is skipped, and stays a stub.
    const std::string closed = mnt + "/closed";
    putFile(closed, pattern(100000, 'c'), 0600);
    ASSERT_NO_FATAL_FAILURE(migrate(closed, 0x34));
    watch(closed);
    r = userVudrecall({closed});
    EXPECT_NE(0, r.code) << r.text;
    EXPECT_NE(std::string::npos, r.text.find("Access to the file or directory is denied.")) << r.text;
    EXPECT_EQ(DMI_MIG_MIGRATED, state(closed));
    EXPECT_EQ(events, eventsHandled());
}

// The user's vudmigrate of its file while the log directory is root's
// alone: its session log and the file's transaction file are made and
// removed through the root daemon, and the file becomes a stub whose copy
// the server holds.
TEST_F(VudrecallUserKernel, AnOrdinaryUsersMigrationKeepsItsLogsThroughTheDaemon) {
    if (runOuter("AnOrdinaryUsersMigrationKeepsItsLogsThroughTheDaemon"))
        return;
    const std::string logdir = mnt + "/.Tarnwell/logdir";
    for (const std::string &d : {logdir, logdir + "/translog1"}) {
        ASSERT_EQ(0, chown(d.c_str(), 0, 0)) << d;
        ASSERT_EQ(0, chmod(d.c_str(), 0700)) << d;
    }
    putFile(inst + "/vud.opt", "HSMENABLEIMMEDIATEMIGRATE YES\n");
    // The migrate lock is the command's own file, which the space-management
    // group may take.
    const std::string lock = mnt + "/.Tarnwell/migratelock.pid";
    putFile(lock, "", 0660);
    ASSERT_EQ(0, chown(lock.c_str(), 0, user->gid()));
    // The status file with its (empty) counters, as adding the file system
    // writes it.
    ASSERT_EQ(0, StatusReconcile(mnt.c_str(), 0, 0, 0, 0));
    // The command brings the server's record of the file space up to date.
    fileSpaces->setSessionNode("NODEA");
    ASSERT_EQ(0, mkdir((mnt + "/data").c_str(), 0755));
    const std::string path = mnt + "/data/m";
    const std::string original = pattern(600000, 'm');
    putFile(path, original, 0640);
    ASSERT_EQ(0, chown(path.c_str(), user->uid(), user->gid()));
    struct timespec t[2] = {{time(nullptr) - 600, 0}, {time(nullptr) - 600, 0}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), t, 0));
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));

    Run r = userCommand("vudmigrate", {path});
    EXPECT_EQ(0, r.code) << r.text;
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path)) << r.text;
    struct stat after {};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_size, after.st_size);
    EXPECT_LT(after.st_blocks, before.st_blocks / 8) << "a stub keeps few blocks";
    // Its copy went to the server in a migration insert of its own.
    int inserts = 0;
    for (const vudpeer::ReceivedVerb &v : progPeer.received())
        inserts += v.code == vc::MigrIns;
    EXPECT_EQ(1, inserts) << "the server was sent the file's copy";

    // The logs went through the daemon: made by the file object there, the
    // directories the daemon made still root's, and nothing left in them.
    const std::string trace = userTrace();
    EXPECT_NE(std::string::npos, trace.find(logdir + "/translog1/")) << "no transaction file";
    EXPECT_NE(std::string::npos, trace.find(logdir + "/sessionlog1/")) << "no session log";
    for (const std::string &d : {logdir + "/translog1", logdir + "/sessionlog1"}) {
        struct stat st {};
        ASSERT_EQ(0, stat(d.c_str(), &st)) << d;
        EXPECT_EQ(0u, st.st_uid) << d;
        EXPECT_TRUE(fs::is_empty(d)) << d << " keeps a log";
    }
}

// The same node with the broker's default, openrecall=yes: a reading open
// of a stub by a process that is no DMAPI application recalls the whole
// file, as the user's own command is.
class VudrecallUserOpenRecallKernel : public VudrecallUserKernel {
protected:
    const char *suiteName() const override { return "VudrecallUserOpenRecallKernel"; }
    const char *openRecall() const override { return "yes"; }
};

// A user of the node who belongs to no group of the space-management
// files: the file system's state file is as adding it made it, its
// transaction directory root's alone.  The user's partial recall reads the
// state through the root daemon and gets its range alone: the command's
// scan of the directory opens no stub for reading, so neither the named
// file nor the stub beside it is recalled whole.
TEST_F(VudrecallUserOpenRecallKernel, AUserOutsideTheSpaceManagementGroupRecallsARange) {
    if (runOuter("AUserOutsideTheSpaceManagementGroupRecallsARange"))
        return;
    const std::string stateFile = mnt + "/" + DMI_STATE_FILE_NAME;
    ASSERT_EQ(0, chown(stateFile.c_str(), 0, 0));
    const std::string logdir = mnt + "/.Tarnwell/logdir";
    for (const std::string &d : {logdir, logdir + "/translog1"}) {
        ASSERT_EQ(0, chown(d.c_str(), 0, 0)) << d;
        ASSERT_EQ(0, chmod(d.c_str(), 0700)) << d;
    }
    const size_t mib = 1 << 20;
    const std::string path = mnt + "/o";
    const std::string original = pattern(3 * mib, 'o');
    putFile(path, original, 0644);
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x35, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL));
    watch(path);
    // A stub beside it that the user may read too.
    const std::string beside = mnt + "/p";
    putFile(beside, pattern(200000, 'p'), 0644);
    ASSERT_NO_FATAL_FAILURE(migrate(beside, 0x36, DMI_FLAG_NOT_COMPRESSED | DMI_FLAG_MODE_PARTIAL));
    watch(beside);

    Run r = userVudrecall({"-offset=1M", "-size=64K", path});
    EXPECT_EQ(0, r.code) << r.text;
    EXPECT_EQ(std::string::npos, r.text.find("QRM9085E")) << r.text;
    EXPECT_EQ(std::string::npos, r.text.find("QRM9101W")) << r.text;
    EXPECT_EQ(DMI_MIG_MIGRATED, state(path));
    EXPECT_EQ(DMI_MIG_MIGRATED, state(beside)) << "the stub beside it was recalled";
    // This process is a DMAPI application: its reads raise only their own
    // ranges' events.
    const int events = eventsHandled();
    std::string got(64 * 1024, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ssize_t(got.size()), pread(fd, &got[0], got.size(), off_t(mib)));
    EXPECT_TRUE(got == original.substr(mib, got.size()));
    EXPECT_EQ(events, eventsHandled()) << "the range reads without an event";
    // Outside the range the file is still a stub.
    char first = 0;
    EXPECT_EQ(1, pread(fd, &first, 1, 0));
    EXPECT_EQ(original[0], first);
    EXPECT_LT(events, eventsHandled()) << "the file was recalled beyond its range";
    close(fd);
}

} // namespace
