// Snapshots taken for backup requests and used by them: the selection of a
// filer volume's snapshot for a request (one control record per volume,
// shared by the requests on it; the NAS checks; the snapshot options), and
// real backups to the test peer of a tree on a loop-mounted XFS image whose
// frozen view the snapshot plug-in stand-in makes (a reflink copy in the
// volume's ".snapshot" directory, as a filer shows its snapshots): files
// changed after the snapshot was taken reach the peer as they were, and no
// snapshot is left afterwards; a failed system post-snapshot command
// cancels the request's own snapshot and is the operation's result.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/mount.h>

#include "backup/ba_controller.h"
#include "backup/backup_spec.h"
#include "backup/pi_snapshot.h"
#include "backup/request_handler.h"
#include "fileio/back_operand.h"
#include "fileio/corr_ctable.h"
#include "fileio/file_spec.h"
#include "messages/trace.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/password_access.h"
#include "session/password_file.h"
#include "session/session_object.h"
#include "snapshot/snap_select.h"
#include "snapshot/snap_take.h"
#include "snapshot/snap_volumes.h"
#include "taskstatus/task_status.h"
#include "snapshot/tests/snapshot_test_support.h"
#include "taskstatus/snap_volume_list.h"
#include "testing/backup_run.h"
#include "testing/child_run.h"
#include "testing/loop_mounts.h"

using namespace snaptest;

namespace {

const char *kDirVar = "VUD_SNAPSHOT_BACKUP_DIR";
const char *kFilerRootVar = "VUD_SNAPSHOT_PI_FILER_ROOT";

// In the parent: a scratch directory, the test again in an isolated child
// with the snapshot and image plug-ins installed (both make snapshots
// available), the filer root below the scratch directory; in the child:
// goes on.
#define RUN_WITH_FILER_PLUGINS()                                                                   \
    do {                                                                                           \
        if (!snaptest::inChild()) {                                                                \
            char tmpl[] = "/tmp/vud-snapbk-XXXXXX";                                                \
            ASSERT_NE(nullptr, mkdtemp(tmpl));                                                     \
            std::string scratch = tmpl;                                                            \
            const ::testing::TestInfo *info =                                                      \
                ::testing::UnitTest::GetInstance()->current_test_info();                           \
            int childRc = vudtest::runIsolatedShowing({"/opt/velmar"},                             \
                                                      {{snaptest::kChildVar, "1"},                 \
                                                       {kDirVar, scratch},                         \
                                                       {kFilerRootVar, scratch + "/filer"}},       \
                                                      std::string(info->test_suite_name()) + "." + \
                                                          info->name());                           \
            std::error_code ec;                                                                    \
            std::filesystem::remove_all(scratch, ec);                                              \
            if (childRc == 125)                                                                    \
                GTEST_SKIP() << "no private mount namespace or trusted plug-in directory here";    \
            if (childRc == 124)                                                                    \
                GTEST_SKIP() << "no XFS image can be made and mounted here (mkfs.xfs, loop)";      \
            ASSERT_EQ(0, childRc) << "the isolated child failed; its output is above";             \
            return;                                                                                \
        }                                                                                          \
        installFilerPlugins();                                                                     \
    } while (0)

void installFilerPlugins() {
    if (geteuid() != 0)
        _exit(125);
    std::filesystem::create_directories(kPluginDir);
    std::string image = kPluginDir + "/libPiImage.so";
    std::filesystem::copy_file(vudtest::buildDir() + "/emulation/plugins/libPiImage.so", image,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(image.c_str(), 0755);
    installPlugin();
}

std::string scratchDir() {
    return getenv(kDirVar);
}

void setHook(plugrec::Hook hook) {
    std::lock_guard<std::mutex> lock(plugin()->mutex);
    plugin()->hook = std::move(hook);
}

void writeText(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

std::string readText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The client file-space table with the file space at fs entered as the NFS
// mount of the filer "srv", volume "vol1", exported as exportPath.
corrCTable_t *filerTable(const std::string &fs, const char *exportPath = "/vol/vol1",
                         int remote = 1) {
    corrCTable_t *t = new_CorrCTable();
    fileSpec_t *spec = fmNewFileSpec(fs.c_str(), "/", "*");
    corrCID_t cid = nullptr;
    EXPECT_EQ(0, t->ctCheckAddFileSpace(t, spec, &cid));
    fmDeleteFileSpec(spec);
    _CorrCInfo *e = t->ctFindItem(t, nullptr, fs.c_str(), nullptr);
    EXPECT_NE(nullptr, e) << "the table names the file space " << fs;
    if (e != nullptr) {
        e->bRemote = remote;
        e->fsTypeCode = 2;
        t->ctSetRemoteServer(t, e, "srv");
        t->ctSetRemoteVolume(t, e, "vol1");
        t->ctSetRemoteExportPath(t, e, exportPath);
        t->ctSetPsDiskMapRC(t, e, 0);
    }
    return t;
}

// ---- The selection of a request's snapshot -------------------------------

struct Selection {
    std::string dir;
    clientOptions *opts = nullptr;
    Sess_o *s = nullptr;
    vudtest::LoopMounts mounts;
    std::string fs;
    std::unique_ptr<ZolTaskStatus> task;
    Selection() : dir(scratchDir()), mounts(dir) {
        opts = new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
        snprintf(opts->passworddir, sizeof opts->passworddir, "%s", dir.c_str());
        snprintf(opts->nodename, sizeof opts->nodename, "NODE1");
        snprintf(opts->servername, sizeof opts->servername, "SRV1");
        opts->passwordaccess = 0;
        s = new_SessionObject(opts, 0);
        EXPECT_EQ(0, pswdFSetOtherPswd(s, "SRV", "root", "filer-pw", PSWD_TYPE_NAS));
        task = std::make_unique<ZolTaskStatus>(s, 0);
        EXPECT_EQ(0, task->ccInitTaskStatus(1, nullptr, nullptr));
        // The file space is a mount point of its own (a small ext4 image).
        EXPECT_TRUE(mounts.mount("fs1"));
        fs = dir + "/fs1";
    }
    ~Selection() {
        task.reset();
        delete_SessionObject(s);
        delete opts;
    }
    backupSpec request(corrCTable_t *t, ZolBackupController *c,
                       int32_t type = BACK_TYPE_SELECTIVE) {
        backupSpec r = baInitDefaultSpec(fmNewFileSpec(fs.c_str(), "/data", "/*"), type);
        r.clientTable = t;
        r.controller = c;
        return r;
    }
    static void release(backupSpec &r) {
        baFreeRequestVolumeList(&r);
        fmDeleteFileSpec(r.fileSpec);
        if (r.errMsgId != nullptr)
            VUD_FREE(r.errMsgId);
    }
};

TEST(SnapshotSelection, RequestsOnOneFilerVolumeShareOneControlRecord) {
    RUN_WITH_FILER_PLUGINS();
    Selection k;
    TEST_NASOFS.set = 1;
    snprintf(k.opts->presnapshotcmd, sizeof k.opts->presnapshotcmd, "sync");
    snprintf(k.opts->postsnapshotcmd, sizeof k.opts->postsnapshotcmd, "logger done");
    corrCTable_t *t = filerTable(k.fs);
    ZolBackupController c;
    ZolPISnapshot snap;
    snap.setCallBackTaskStatus(k.task.get());
    backupSpec r1 = k.request(t, &c);
    ASSERT_EQ(0, baHandleSnapshotPreProcess(&snap, &r1, k.s));
    EXPECT_EQ(5, r1.snapshotKind);
    EXPECT_EQ(1, c.snapState);
    ASSERT_NE(nullptr, r1.volumeList);
    ASSERT_EQ(1u, r1.volumeList->GetNumItems(r1.volumeList));
    auto *entry = static_cast<snapVolEntry_t *>(
        r1.volumeList->GetData(r1.volumeList, r1.volumeList->GetItemAt(r1.volumeList, 0)));
    EXPECT_STREQ("vol1", entry->volName); // a filer volume stands for the file space
    ASSERT_NE(nullptr, snap.getListItem(0));
    auto *control = static_cast<snapControl *>(snap.getListItem(0));
    EXPECT_EQ(1u, control->numInUse);
    EXPECT_EQ(4, control->snapProviderId);
    EXPECT_STREQ("vol1", control->volNode->srcVolume);
    ASSERT_NE(nullptr, control->snapOptions);
    EXPECT_EQ(2, control->snapOptions->version);
    EXPECT_EQ(1u, control->snapOptions->snapshotType);
    EXPECT_EQ(100u, control->snapOptions->cacheSize);
    EXPECT_STREQ("sync", control->snapOptions->preSnapCmd);
    EXPECT_STREQ("logger done", control->snapOptions->postSnapCmd);
    EXPECT_EQ(1, snap.isInit());

    // A second request on the same volume: the same record, used twice.
    // The post-snapshot command the server blocked is not set for it, but
    // the record keeps what the first request chose.
    k.opts->postSnapCleared = 1;
    backupSpec r2 = k.request(t, &c);
    ASSERT_EQ(0, baHandleSnapshotPreProcess(&snap, &r2, k.s));
    EXPECT_EQ(nullptr, snap.getListItem(1));
    EXPECT_EQ(2u, control->numInUse);
    snapControl fresh{};
    snapVolEntry_t *other = baNewSnapVolEntry("vol2");
    ASSERT_EQ(0, BaPrepareSnapshotControl(&snap, &r2, k.s, &fresh, other, 6));
    EXPECT_EQ(nullptr, fresh.snapOptions->postSnapCmd);
    EXPECT_STREQ("sync", fresh.snapOptions->preSnapCmd);
    EXPECT_EQ(1u, fresh.snapOptions->snapshotType);
    baDeleteSnapVolEntry(other);
    freeSnapList(fresh.volNode, 1);
    VUD_FREE(fresh.snapOptions->preSnapCmd);
    VUD_FREE(fresh.snapOptions);
    Selection::release(r1);
    Selection::release(r2);
    TEST_NASOFS.set = 0;
    delete_CorrCTable(t);
}

TEST(SnapshotSelection, TheNasChecksAndTheRequestsWithoutSnapshot) {
    RUN_WITH_FILER_PLUGINS();
    Selection k;
    struct Case {
        const char *what;
        const char *exportPath;
        int remote;
        int nasTestFlag;
        int32_t type;
        int rc;
        uint8_t kind;
        const char *msgId;
    } cases[] = {
        {"a qtree of the filer volume", "/vol/vol1/q1", 1, 1, BACK_TYPE_SELECTIVE, -1, 0,
         "SnapDiff_Not_Supported_For_Qtrees"},
        {"a difference of a local file system", "/vol/vol1", 0, 0, BACK_TYPE_SNAPDIFF, -1, 0,
         "SnapDiff_Not_Supported"},
        {"a local file system: no provider on this platform", "/vol/vol1", 0, 0,
         BACK_TYPE_SELECTIVE, 0, 0, nullptr},
        {"a filer volume without the NAS test flag", "/vol/vol1", 1, 0, BACK_TYPE_SELECTIVE, 0, 0,
         nullptr},
        {"a request type that takes no snapshot", "/vol/vol1", 1, 1, BACK_TYPE_IMAGE, 0, 0,
         nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TEST_NASOFS.set = c.nasTestFlag;
        corrCTable_t *t = filerTable(k.fs, c.exportPath, c.remote);
        ZolBackupController controller;
        ZolPISnapshot snap;
        snap.setCallBackTaskStatus(k.task.get());
        backupSpec r = k.request(t, &controller, c.type);
        EXPECT_EQ(c.rc, baHandleSnapshotPreProcess(&snap, &r, k.s));
        EXPECT_EQ(c.kind, r.snapshotKind);
        EXPECT_EQ(c.rc != 0 ? 1 : 0, r.snapFailFatal);
        if (c.msgId != nullptr) {
            EXPECT_STREQ(c.msgId, r.errMsgId);
        } else {
            EXPECT_EQ(nullptr, r.errMsgId);
        }
        EXPECT_EQ(nullptr, snap.getListItem(0)) << "no control record";
        EXPECT_EQ(0, controller.snapState);
        Selection::release(r);
        delete_CorrCTable(t);
    }
    TEST_NASOFS.set = 0;
    ZolPISnapshot snap;
    EXPECT_EQ(109, baHandleSnapshotPreProcess(&snap, nullptr, k.s));
}

// A file list names objects in two further file spaces (one of them
// twice): one entry for the list's own file space and one per further
// file space; a list that cannot be
// opened gives 104.
TEST(SnapshotSelection, AFileListGivesOneVolumePerFileSpace) {
    RUN_WITH_FILER_PLUGINS();
    Selection k;
    ASSERT_TRUE(k.mounts.mount("fs2"));
    const std::string fs2 = k.dir + "/fs2";
    const std::string list = k.fs + "/list.txt";
    writeText(list, "* the files\n" + fs2 + "/a\n\n\"" + k.fs + "/b c\"\n" + fs2 + "/d/e\n" + k.fs +
                        "/f\n");
    int rc = -1;
    fileSpec_t *spec = parseBackOperand(list.c_str(), &rc, 0);
    ASSERT_NE(nullptr, spec);
    backupSpec r{};
    r.fileSpec = spec;
    ASSERT_EQ(0, BuildSnapListForFileList(&r));
    ASSERT_NE(nullptr, r.volumeList);
    std::vector<std::string> names;
    for (llNode_t *n = r.volumeList->GetNextItem(r.volumeList, nullptr); n != nullptr;
         n = r.volumeList->GetNextItem(r.volumeList, n))
        names.push_back(
            static_cast<snapVolEntry_t *>(r.volumeList->GetData(r.volumeList, n))->volName);
    EXPECT_EQ((std::vector<std::string>{k.fs, fs2}), names);
    Selection::release(r);

    backupSpec missing{};
    missing.fileSpec = fmNewFileSpec(k.fs.c_str(), "/", "no-such-list");
    EXPECT_EQ(104, BuildSnapListForFileList(&missing));
    Selection::release(missing);
}

// ---- Backups that read a snapshot ----------------------------------------

// A tree on an XFS image mounted as the filer volume's directory below the
// filer root, the peer, a signed-on session and the filer's credentials.
class SnapshotBackup : public ::testing::Test {
protected:
    void SetUpChild() {
        dir = scratchDir();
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
        std::filesystem::create_directories(fs + "/data/sub");
        writeText(fs + "/data/a", std::string(3000, 'o') + "old-a");
        writeText(fs + "/data/sub/b", "old-b");
        std::filesystem::create_directories(dir + "/peer");
        process = std::make_unique<vudtest::NqrClientProcess>();
        ASSERT_TRUE(server.start(dir + "/peer", 8));
        options = server.newOptions(2);
        main = vudtest::backupMainSession(server, options);
        ASSERT_NE(nullptr, main);
        ASSERT_EQ(0, pswdFSetOtherPswd(main, "SRV", "root", "filer-pw", PSWD_TYPE_NAS));
        table = filerTable(fs);
        TEST_NASOFS.set = 1;
    }
    void TearDown() override {
        if (!inChild())
            return;
        setHook(nullptr);
        TEST_NASOFS.set = 0;
        if (main != nullptr)
            delete_SessionObject(main);
        delete options;
        if (table != nullptr)
            delete_CorrCTable(table);
        server.stop();
        process.reset();
        if (mounted)
            umount2(fs.c_str(), MNT_DETACH);
    }

    // A selective backup of fs/data through a controller that
    // pre-processes its requests: the operation's result.
    int backUp(const char *postCommand = nullptr) {
        finished = 0;
        auto *controller = new ZolBackupController;
        int rc = controller->bacInit(vudtest::NqrClientProcess::threadManager(), &finished, main,
                                     main, BAC_INIT_PREPROCESS, 2, 1, 0);
        EXPECT_EQ(0, rc);
        if (rc == 0) {
            fileSpec_t *spec = fmNewFileSpec(fs.c_str(), "/data", "/*");
            fmSetfsID(spec, vudtest::NqrPeer::kFsId);
            spec->bIsFSCaseSensitive = 1;
            backupSpec request = baInitDefaultSpec(spec, BACK_TYPE_SELECTIVE);
            request.subdirs = 1;
            request.dirSpec = 1;
            request.clientTable = table;
            request.sysPostSnapCmd = postCommand;
            EXPECT_EQ(0, controller->bacRequestHandler(main, &request));
            controller->bacBoolRequest(BAC_SET_ALL_REQUESTS_IN);
            rc = controller->bacWaitTillComplete(0);
            EXPECT_EQ(1, finished);
        }
        delete controller;
        return rc;
    }

    // The data the peer holds for each file name below fs.
    std::map<std::string, std::string> held() {
        std::map<std::string, std::string> out;
        for (const vudpeer::PeerObject &o : server.store->all())
            if (o.objType == 1) {
                vudpeer::Bytes d = server.store->data(o.id);
                out[o.hl + o.ll] = std::string(d.begin(), d.end());
            }
        return out;
    }

    static bool holds(const std::string &data, const std::string &text) {
        return data.find(text) != std::string::npos;
    }

    std::string dir, fs;
    bool mounted = false;
    std::unique_ptr<vudtest::NqrClientProcess> process;
    vudtest::NqrPeer server;
    clientOptions *options = nullptr;
    Sess_o *main = nullptr;
    corrCTable_t *table = nullptr;
    int finished = 0; // the controller's finished flag
};

TEST_F(SnapshotBackup, FilesChangedAfterTheSnapshotReachThePeerAsTheyWere) {
    RUN_WITH_FILER_PLUGINS();
    SetUpChild();
    // Once the snapshot is taken the files change, one is added, and the
    // frozen view is read as the plug-in made it.
    std::map<std::string, std::string> frozen;
    std::string frozenDir;
    int endedBeforeFinish = -1;
    setHook([&](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry == "end" && endedBeforeFinish == -1)
            endedBeforeFinish = __atomic_load_n(&finished, __ATOMIC_ACQUIRE) == 0 ? 1 : 0;
        if (entry != "postStart" || !frozenDir.empty())
            return SNAPPI_DEFAULT;
        for (const auto &e : std::filesystem::directory_iterator(fs + "/.snapshot"))
            frozenDir = e.path().string();
        frozen["/data/a"] = readText(frozenDir + "/data/a");
        frozen["/data/sub/b"] = readText(frozenDir + "/data/sub/b");
        writeText(fs + "/data/a", std::string(3000, 'n') + "new-a");
        writeText(fs + "/data/sub/b", "new-b");
        writeText(fs + "/data/c", "born-after");
        return SNAPPI_DEFAULT;
    });
    EXPECT_EQ(0, backUp());
    setHook(nullptr);

    ASSERT_FALSE(frozenDir.empty()) << "no snapshot was taken";
    EXPECT_EQ(fs + "/.snapshot/zimsnap.", frozenDir.substr(0, fs.size() + 19));
    EXPECT_TRUE(holds(frozen["/data/a"], "old-a"));
    std::map<std::string, std::string> got = held();
    // The names are the live file system's; the bytes are the frozen view's.
    ASSERT_EQ(1u, got.count("/data/a"));
    ASSERT_EQ(1u, got.count("/data/sub/b"));
    EXPECT_EQ(0u, got.count("/data/c")) << "a file made after the snapshot";
    EXPECT_TRUE(holds(got["/data/a"], frozen["/data/a"]));
    EXPECT_FALSE(holds(got["/data/a"], "new-a"));
    EXPECT_TRUE(holds(got["/data/sub/b"], "old-b"));
    EXPECT_FALSE(holds(got["/data/sub/b"], "new-b"));
    for (const auto &[name, data] : got)
        EXPECT_EQ(std::string::npos, name.find(".snapshot")) << name;
    EXPECT_EQ("new-b", readText(fs + "/data/sub/b")) << "the live file is left as it is";

    // The snapshot is gone: the plug-in ended it and its view is removed.
    EXPECT_FALSE(std::filesystem::exists(frozenDir));
    EXPECT_TRUE(std::filesystem::is_empty(fs + "/.snapshot"));
    ASSERT_EQ(1u, plugin()->callsOf("start").size());
    uint32_t handle = args(plugin()->callsOf("start")[0]).handle;
    auto ends = plugin()->callsOf("end");
    ASSERT_EQ(1u, ends.size());
    EXPECT_EQ(handle, args(ends[0]).handle);
    EXPECT_EQ(0u, args(ends[0]).phase) << "the backup did not fail";
    EXPECT_EQ(1, endedBeforeFinish) << "the function's end, not the controller's shut-down";
}

TEST_F(SnapshotBackup, AFailedSystemPostCommandCancelsTheRequestsSnapshot) {
    RUN_WITH_FILER_PLUGINS();
    SetUpChild();
    setHook([&](const std::string &entry, uint8_t *, uint8_t *, void *) {
        if (entry == "postStart")
            writeText(fs + "/data/sub/b", "new-b");
        return SNAPPI_DEFAULT;
    });
    const std::string marker = dir + "/post-ran";
    const std::string command = "touch '" + marker + "'; exit 3";
    EXPECT_EQ(SNAP_RC_SYS_POST_CMD_FAILED, backUp(command.c_str()))
        << "the operation does not count as a success";
    setHook(nullptr);
    EXPECT_TRUE(std::filesystem::exists(marker));
    ASSERT_EQ(1u, plugin()->callsOf("start").size());
    uint32_t handle = args(plugin()->callsOf("start")[0]).handle;
    auto cancels = plugin()->callsOf("cancel");
    ASSERT_EQ(1u, cancels.size());
    EXPECT_EQ(handle, args(cancels[0]).handle) << "the request's own snapshot";
    // The request went on without its snapshot: the live file was read.
    std::map<std::string, std::string> got = held();
    ASSERT_EQ(1u, got.count("/data/sub/b"));
    EXPECT_TRUE(holds(got["/data/sub/b"], "new-b"));
    EXPECT_TRUE(std::filesystem::is_empty(fs + "/.snapshot"));
}

} // namespace
