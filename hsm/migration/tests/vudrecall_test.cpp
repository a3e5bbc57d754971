// The selective recall command vudrecall as a program, through the real
// kernel (recall_kernel_fixture.h): it signs on to the test peer through
// its option files, makes a stub resident, recalls only the range of
// -offset and -size, answers 9101 for a resident file, refuses a partial
// recall with -recursive (1107) and ends a loop of symbolic links among
// its operands.
#include "hsm/migration/tests/recall_kernel_fixture.h"

#include <filesystem>

#include "fileio/partial_recall_loader.h"
#include "hsm/common/hsm_check_session.h"
#include "messages/trace.h"
#include "hsm/common/hsm_fs_entry.h"
#include "options/tests/wire_items.h"
#include "session/password_file.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_filespace.h"
#include "testing/peer/peer_objects.h"
#include "testing/peer/peer_txn.h"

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
        using namespace wireitems;
        progTxn->setPolicySet({cat({text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"),
                                    text(2040, "STANDARD"), u32(2050, 1), u32(2060, 2),
                                    item(3000, cat({text(3010, "STANDARD"), u32(3020, 1)}))})});
        srand(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
        bool started = false;
        for (int i = 0; i < 100 && !started; i++)
            started = progPeer.start(static_cast<uint16_t>(20000 + rand() % 12000));
        ASSERT_TRUE(started);
        // The installation directory: catalogue, system and user options.
        inst = base + "/inst";
        fs::create_directories(inst + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      inst + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        putFile(inst + "/vud.sys", "MIGRATESERVER SRVA\nSERVERNAME SRVA\n   COMMMETHOD TCPIP\n"
                                   "   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT " +
                                       std::to_string(progPeer.port4()) +
                                       "\n   NODENAME NODEA\n   PASSWORDDIR " + base + "\n");
        putFile(inst + "/vud.opt", "");
        std::string pswdFile = base + "/ZIM.PWD";
        pswdFileInfo info{};
        info.path = pswdFile.data();
        psSetUpCryptoKey(info.key, "NODEA");
        info.keyReady = 1;
        ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECRET", "NODEA",
                                   "SRVA", nullptr, nullptr, nullptr, pswdFile.c_str()));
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
        TEST_PFRMINREGSIZE.set = 0;
        if (!base.empty())
            progPeer.stop();
        RecallKernelPeer::TearDown();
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
                                         "-TRACEFILE=" + trace, "-TRACEFLAGS=SM,SESSION,GENERAL,ENTER,RESTORE"};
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

// vudrecall FILE: the stub becomes resident with its bytes; a resident
// file gives 9101 and exit 1.
TEST_F(VudrecallKernel, AStubBecomesResidentAndAResidentFileIsReported) {
    if (runOuter("AStubBecomesResidentAndAResidentFileIsReported"))
        return;
    const std::string path = mnt + "/f";
    const std::string original = pattern(400000, 'v');
    putFile(path, original);
    ASSERT_NO_FATAL_FAILURE(migrate(path, 0x11));
    watch(path);

    Run r = vudrecall({path});
    EXPECT_EQ(0, r.code) << r.text;
    EXPECT_EQ(DMI_MIG_PREMIGRATED, state(path)) << r.text;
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
