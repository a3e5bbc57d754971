// A snapshot-difference request from start to end: queued on a controller
// that pre-processes it, its difference run by the request processing
// against the filer the snapshot stand-in serves from a control file (the
// filer volume a loop-mounted XFS image, its snapshots real copies in the
// volume's ".snapshot" directory), backed up to the test peer.  The first
// run without a base snapshot makes one and backs up the whole file space
// read through it; the second, after changes, backs up exactly what was
// created or changed and expires what was deleted.  The base snapshot the
// server entry keeps moves with each run, and each run's snapshot is ended.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sys/mount.h>

#include "backup/ba_controller.h"
#include "backup/backup_spec.h"
#include "backup/request_handler.h"
#include "fileio/corr_ctable.h"
#include "fileio/corr_table.h"
#include "fileio/file_spec.h"
#include "messages/fs_info_block.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "snapshot/snap_diff.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/status_block.h"
#include "taskstatus/task_status.h"
#include "testing/backup_run.h"
#include "testing/child_run.h"
#include "testing/peer/peer_bytes.h"

using namespace snaptest;

namespace {

const char *kDirVar = "VUD_SNAPDIFF_REQUEST_DIR";

// In the parent: a scratch directory and the test again in an isolated
// child with the snapshot and image plug-ins installed; in the child: goes
// on.
#define RUN_WITH_NAS_PLUGINS()                                                                     \
    do {                                                                                           \
        if (!snaptest::inChild()) {                                                                \
            char tmpl[] = "/tmp/vud-sdreq-XXXXXX";                                                 \
            ASSERT_NE(nullptr, mkdtemp(tmpl));                                                     \
            std::string scratch = tmpl;                                                            \
            const ::testing::TestInfo *info =                                                      \
                ::testing::UnitTest::GetInstance()->current_test_info();                           \
            int childRc = vudtest::runIsolatedShowing(                                             \
                {"/opt/velmar"}, {{snaptest::kChildVar, "1"}, {kDirVar, scratch}},                 \
                std::string(info->test_suite_name()) + "." + info->name());                       \
            std::error_code ec;                                                                    \
            std::filesystem::remove_all(scratch, ec);                                              \
            if (childRc == 125)                                                                    \
                GTEST_SKIP() << "no private mount namespace or trusted plug-in directory here";    \
            if (childRc == 124)                                                                    \
                GTEST_SKIP() << "no XFS image can be made and mounted here (mkfs.xfs, loop)";      \
            ASSERT_EQ(0, childRc) << "the isolated child failed; its output is above";             \
            return;                                                                                \
        }                                                                                          \
        installNasPlugins();                                                                       \
    } while (0)

void installNasPlugins() {
    if (geteuid() != 0)
        _exit(125);
    std::filesystem::create_directories(kPluginDir);
    std::string image = kPluginDir + "/libPiImage.so";
    std::filesystem::copy_file(vudtest::buildDir() + "/emulation/plugins/libPiImage.so", image,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(image.c_str(), 0755);
    installPlugin();
}

int sh(const std::string &command) {
    return system(command.c_str());
}

std::string textOf(const vudpeer::Bytes &b) {
    return std::string(b.begin(), b.end());
}

std::set<std::string> asSet(const std::vector<std::string> &v) {
    return std::set<std::string>(v.begin(), v.end());
}

constexpr uint32_t kBackIns = 0x8D, kBackInsEnhanced = 0xC6, kBackDel = 0x8C;

class SnapDiffThroughController : public ::testing::Test {
protected:
    void SetUpChild() {
        dir = getenv(kDirVar);
        fs = dir + "/filer/vol1";
        std::filesystem::create_directories(fs);
        std::string image = dir + "/vol1.img";
        if (vudtest::runCaptured({"truncate", "-s", "320M", image}) != 0 ||
            vudtest::runCaptured({"mkfs.xfs", "-q", "-f", image}) != 0 ||
            vudtest::runCaptured({"mount", "-o", "loop", image, fs}) != 0) {
            fprintf(stderr, "no XFS image here\n");
            _exit(124);
        }
        mounted = true;
        // The filer that serves the volume, at a level with the file
        // access protocol.
        {
            describeFiler("8 1 0 1");
        }
        std::filesystem::create_directories(dir + "/peer");
        std::filesystem::create_directories(dir + "/staging");
        process = std::make_unique<vudtest::NqrClientProcess>();
        ASSERT_TRUE(server.start(dir + "/peer", 8));
        server.peer.setRecordBytes(true); // the names of the verbs are read back
        options = server.newOptions(2);
        snprintf(options->stagingdirectory, sizeof options->stagingdirectory, "%s/staging",
                 dir.c_str());
        optionsP = options;
        main = vudtest::backupMainSession(server, options);
        ASSERT_NE(nullptr, main);
        ASSERT_EQ(0, pswdFSetOtherPswd(main, "SRV", "root", "filer-pw", PSWD_TYPE_NAS));
        clientTable = filerTable();
        serverTable = registeredTable();
        ASSERT_NE(nullptr, serverTable);
    }
    void TearDown() override {
        if (!inChild())
            return;
        unsetenv(SNAPPI_CONTROL_ENV);
        if (main != nullptr)
            delete_SessionObject(main);
        optionsP = nullptr;
        delete options;
        if (clientTable != nullptr)
            delete_CorrCTable(clientTable);
        if (serverTable != nullptr)
            delete_CorrSTable(serverTable);
        server.stop();
        process.reset();
        if (mounted)
            umount2(fs.c_str(), MNT_DETACH);
    }

    // The filer srv at a software level (major, minor, micro and the file
    // access protocol) serving the volume.
    void describeFiler(const std::string &level) {
        std::ofstream control(dir + "/filer.control");
        control << "filer srv " << level << "\nvolume vol1 " << fs << "\n";
        control.close();
        setenv(SNAPPI_CONTROL_ENV, (dir + "/filer.control").c_str(), 1);
    }

    // The client file-space table: the file space is the NFS mount of the
    // whole filer volume vol1 of the filer srv, known to the server by
    // NqrPeer::kFsId.
    corrCTable_t *filerTable() {
        corrCTable_t *t = new_CorrCTable();
        fileSpec_t *spec = fmNewFileSpec(fs.c_str(), "/", "*");
        corrCID_t cid = nullptr;
        EXPECT_EQ(0, t->ctCheckAddFileSpace(t, spec, &cid));
        fmDeleteFileSpec(spec);
        _CorrCInfo *e = t->ctFindItem(t, nullptr, fs.c_str(), nullptr);
        EXPECT_NE(nullptr, e);
        if (e != nullptr) {
            e->bRemote = 1;
            e->fsTypeCode = 2;
            t->ctSetRemoteServer(t, e, "srv");
            t->ctSetRemoteVolume(t, e, "vol1");
            t->ctSetRemoteExportPath(t, e, "/vol/vol1");
            t->ctSetPsDiskMapRC(t, e, 0);
            t->ctSetAssociatedFsID(t, e, vudtest::NqrPeer::kFsId);
        }
        return t;
    }

    // The server file-space table with the file space as registered: its
    // information block holds no base snapshot yet.
    corrSTable_t *registeredTable() {
        corrSTable_t *t = new_CorrSTable(nullptr, nullptr, 0, 0, nullptr, 0);
        if (t == nullptr)
            return nullptr;
        unsigned char block[CT_FS_INFO_SIZE] = {};
        fsSetFSInfo(block, 0, 2, 0, 0, 0, nullptr, ctCLBackup, "", 0, 0);
        fileSpaceInfo_t info{};
        snprintf(info.fsName, sizeof info.fsName, "%s", fs.c_str());
        info.fsID = vudtest::NqrPeer::kFsId;
        snprintf(info.fsType, sizeof info.fsType, "NFS");
        info.fsInfo = block;
        info.fsInfoLen = sizeof block;
        info.dirDelimiter = '/';
        EXPECT_EQ(0, ctAddCorrItem(t, &info));
        return t;
    }

    // The base snapshot the server entry keeps: its name and flag bits.
    std::pair<std::string, uint32_t> base() {
        _CorrSInfo *e = serverTable->ctFindItem(serverTable, vudtest::NqrPeer::kFsId, nullptr);
        EXPECT_NE(nullptr, e);
        char name[FSINFO_SNAPSHOT_NAME_OUT] = {};
        uint64_t time = 0;
        uint32_t bits = 0;
        if (e != nullptr)
            psGetBaseSnapshotInfo(&e->fsInfo, name, &time, &bits);
        return {name, bits};
    }

    // One snapshot-difference request of the whole file space through a
    // controller that pre-processes it: the operation's result.
    int backUp(std::string *errMsgId = nullptr) {
        finished = 0;
        auto *controller = new ZolBackupController;
        int rc = controller->bacInit(vudtest::NqrClientProcess::threadManager(), &finished, main,
                                     main, BAC_INIT_PREPROCESS, 2, 1, 0);
        EXPECT_EQ(0, rc);
        if (rc == 0) {
            fileSpec_t *spec = fmNewFileSpec(fs.c_str(), "", "/*");
            fmSetfsID(spec, vudtest::NqrPeer::kFsId);
            spec->bIsFSCaseSensitive = 1;
            backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_SNAPDIFF);
            request.subdirs = 1;
            request.dirContents = 1;
            request.entireFs = 1;
            request.clientTable = clientTable;
            request.serverTable = serverTable;
            EXPECT_EQ(0, controller->bacRequestHandler(main, &request));
            EXPECT_EQ(0, request.preProcessRc);
            controller->bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
            rc = controller->bacWaitTillComplete(0);
            EXPECT_EQ(1, finished);
            ZolTaskStatus *task = controller->bacGetTaskObject();
            const char *id = task != nullptr && task->ccGetStatusBlock() != nullptr
                                 ? task->ccGetStatusBlock()->ccGetErrMsgId()
                                 : nullptr;
            if (errMsgId != nullptr)
                *errMsgId = id != nullptr ? id : "";
        }
        delete controller;
        return rc;
    }

    // The names the committed transactions from index from on inserted
    // and expired.
    struct Done {
        std::vector<std::string> sent, expired;
    };
    Done doneSince(size_t from) {
        Done d;
        std::vector<vudpeer::PeerTxnRecord> all = server.txn->transactions();
        for (size_t i = from; i < all.size(); ++i) {
            if (all[i].clientVote != 1)
                continue;
            for (const vudpeer::ReceivedVerb &v : all[i].verbs) {
                if (v.code == kBackIns || v.code == kBackInsEnhanced) {
                    size_t va = v.code == kBackIns ? 43 : 79;
                    d.sent.push_back(textOf(vudpeer::bytes::varField(v.bytes, 9, va)) +
                                     textOf(vudpeer::bytes::varField(v.bytes, 13, va)));
                } else if (v.code == kBackDel) {
                    d.expired.push_back(textOf(vudpeer::bytes::varField(v.bytes, 9, 21)) +
                                        textOf(vudpeer::bytes::varField(v.bytes, 13, 21)));
                }
            }
        }
        return d;
    }

    // The snapshot actions the plug-in was asked for since the last reset.
    static std::vector<unsigned> actions() {
        std::vector<unsigned> types;
        for (const plugrec::Call &call : plugin()->callsOf("action"))
            types.push_back(args(call).phase);
        return types;
    }

    std::string dir, fs;
    bool mounted = false;
    std::unique_ptr<vudtest::NqrClientProcess> process;
    vudtest::NqrPeer server;
    clientOptions *options = nullptr;
    Sess_o *main = nullptr;
    corrCTable_t *clientTable = nullptr;
    corrSTable_t *serverTable = nullptr;
    int finished = 0;
};

TEST_F(SnapDiffThroughController, AFirstBaseThenTheDifferenceOfTheChanges) {
    RUN_WITH_NAS_PLUGINS();
    SetUpChild();
    ASSERT_EQ(0, sh("cd '" + fs + "' && mkdir -p data/sub gone/sub && echo a >data/a && "
                    "echo b >data/sub/b && echo x >gone/x && echo y >gone/sub/y && "
                    "echo r >removed && echo k >kept"));

    // No base yet: a base snapshot, and the whole file space read through it.
    ASSERT_EQ(0, backUp());
    EXPECT_EQ((std::vector<unsigned>{SNAPDIFF_CONNECT, SNAPDIFF_CREATE_BASE}), actions());
    Done first = doneSince(0);
    EXPECT_EQ(asSet({"/data", "/data/a", "/data/sub", "/data/sub/b", "/gone", "/gone/x",
                     "/gone/sub", "/gone/sub/y", "/removed", "/kept"}),
              asSet(first.sent))
        << "the whole file space, nothing of the snapshot directory";
    EXPECT_TRUE(first.expired.empty());
    auto [firstBase, firstBits] = base();
    ASSERT_EQ(0u, firstBase.rfind("ZIM_vol1_", 0)) << "the base is kept: " << firstBase;
    // The new base went to the server with the file space's update.
    auto updatedWith = [&](size_t since, const std::string &name) {
        std::vector<vudpeer::PeerTxnRecord> all = server.txn->transactions();
        for (size_t i = since; i < all.size(); i++)
            for (const vudpeer::ReceivedVerb &v : all[i].verbs)
                if (v.code == 0xB1 &&
                    std::string(v.bytes.begin(), v.bytes.end()).find(name) != std::string::npos)
                    return true;
        return false;
    };
    EXPECT_TRUE(updatedWith(0, firstBase)) << "no file-space update carried " << firstBase;
    EXPECT_TRUE(std::filesystem::is_directory(fs + "/.snapshot/" + firstBase));
    EXPECT_EQ(FSINFO_BIT_OWN_BASE_SNAPSHOT | FSINFO_BIT_UNICODE_SNAPDIFF, firstBits);
    // The run's snapshot was ended once the request was done.
    auto ends = plugin()->callsOf("end");
    ASSERT_EQ(1u, ends.size());
    uint32_t handle = args(plugin()->callsOf("preStart").at(0)).handle;
    EXPECT_EQ(handle, args(ends[0]).handle);
    EXPECT_EQ(0u, args(ends[0]).phase) << "the backup did not fail";
    plugin()->reset();

    // Created, changed and deleted objects, and a new single file.
    ASSERT_EQ(0, sh("cd '" + fs + "' && echo changed-content >data/a && rm -r gone removed && "
                    "mkdir newdir && echo n >newdir/inside && echo s >single"));
    const size_t from = server.txn->transactions().size();
    ASSERT_EQ(0, backUp());
    EXPECT_EQ((std::vector<unsigned>{SNAPDIFF_CONNECT, SNAPDIFF_PERFORM}), actions());
    Done second = doneSince(from);
    EXPECT_EQ(asSet({"/data/a", "/newdir", "/newdir/inside", "/single"}), asSet(second.sent));
    EXPECT_EQ(4u, second.sent.size()) << "each object once";
    EXPECT_EQ(asSet({"/gone", "/gone/x", "/gone/sub", "/gone/sub/y", "/removed"}),
              asSet(second.expired));
    EXPECT_EQ(5u, second.expired.size()) << "each object once";
    auto [secondBase, secondBits] = base();
    EXPECT_NE(firstBase, secondBase) << "the difference snapshot is the new base";
    EXPECT_TRUE(updatedWith(from, secondBase)) << "no file-space update carried " << secondBase;
    EXPECT_EQ(0u, secondBase.rfind("ZIM_vol1_", 0)) << secondBase;
    EXPECT_EQ(FSINFO_BIT_OWN_BASE_SNAPSHOT | FSINFO_BIT_UNICODE_SNAPDIFF, secondBits);
    ends = plugin()->callsOf("end");
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(args(plugin()->callsOf("preStart").at(0)).handle, args(ends[0]).handle);
    // The change database went with the processing.
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir + "/staging"))
        EXPECT_FALSE(e.is_regular_file()) << e.path();
}

// A request whose difference cannot be run backs nothing up, keeps the
// server's base, ends the filer volume's snapshot as failed when the
// plug-in's commands ran for it, and hands its message id to the
// controller's task.
TEST_F(SnapDiffThroughController, AFailedDifferenceBacksNothingUp) {
    RUN_WITH_NAS_PLUGINS();
    SetUpChild();
    ASSERT_EQ(0, sh("echo a >'" + fs + "/a'"));
    struct Case {
        const char *what;
        const char *level;
        const char *base; // kept by the server entry
        std::vector<unsigned> actions;
        const char *errMsgId;
        bool ended; // the snapshot was ended, as failed
    } cases[] = {
        {"filer software below 7.3", "7 2 0 1", "", {SNAPDIFF_CONNECT},
         "SnapDiff_Not_Supported_For_Filer_Version", false},
        {"a base the filer no longer has", "8 1 0 1", "ZIM_vol1_gone",
         {SNAPDIFF_CONNECT, SNAPDIFF_PERFORM}, "", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        describeFiler(c.level);
        _CorrSInfo *e = serverTable->ctFindItem(serverTable, vudtest::NqrPeer::kFsId, nullptr);
        ASSERT_NE(nullptr, e);
        psSetBaseSnapshotInfo(&e->fsInfo, c.base, 7, FSINFO_BIT_OWN_BASE_SNAPSHOT);
        const size_t from = server.txn->transactions().size();
        int ended = -1;
        {
            std::lock_guard<std::mutex> lock(plugin()->mutex);
            plugin()->hook = [&](const std::string &entry, uint8_t *, uint8_t *, void *) {
                if (entry == "end" && ended == -1)
                    ended = __atomic_load_n(&finished, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
                return SNAPPI_DEFAULT;
            };
        }
        std::string errMsgId;
        backUp(&errMsgId);
        {
            std::lock_guard<std::mutex> lock(plugin()->mutex);
            plugin()->hook = nullptr;
        }
        EXPECT_EQ(c.actions, actions());
        EXPECT_EQ(c.errMsgId, errMsgId);
        Done done = doneSince(from);
        EXPECT_TRUE(done.sent.empty());
        EXPECT_TRUE(done.expired.empty());
        EXPECT_EQ(c.base, base().first) << "the server's base stays";
        auto ends = plugin()->callsOf("end");
        if (c.ended) {
            ASSERT_EQ(1u, ends.size());
            EXPECT_EQ(args(plugin()->callsOf("preStart").at(0)).handle, args(ends[0]).handle);
            EXPECT_EQ(1u, args(ends[0]).phase) << "ended as failed";
            EXPECT_EQ(1, ended) << "by the request, not the controller's shut-down";
        } else {
            EXPECT_TRUE(ends.empty()) << "nothing was started for it";
        }
        plugin()->reset();
    }
}

} // namespace
