// The directory scan of the selective migration: real files in a scratch
// directory under the in-process DMAPI layer, the status file of the
// scratch "file system", and a transaction list replaced by a recorder.
#include "hsm/migration/dir_scan.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
#include "foundation/memory_pools.h"
#include "hsm/common/external_object_id.h"
#include "hsm/common/fsms_stat.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/program_identity.h"
#include "hsm/dmapi/mig_record.h"
#include "hsm/dmapi/xdsm_handle.h"
#include "hsm/dmapi/xdsmapi.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/tests/fs_test_support.h"
#include "session/session_object.h"
#include "testing/captured_output.h"
#include "testing/delta_files.h"
#include "testing/dmapi_hooks/dmemu.h"
#include "testing/test_catalogue.h"

namespace {

struct Handed {
    std::string name;
    int mode;
    uint8_t state; // migration state bits of the attributes
    std::string extObjId;
};

std::vector<Handed> g_handed;
int g_aborts = 0;
std::string g_statusFs; // when set, each hand-over adds the file's KB to the status file
std::function<void(size_t)> g_afterHandOver; // called with the number handed so far

int recordMigrObj(hsmTxnPrivObject_t *, uint16_t kind, fileSpec_t *spec, Attrib *attrib,
                  uint8_t migrationKind, int *rcOut) {
    EXPECT_EQ(21, kind);
    g_handed.push_back({std::string(spec->hl) + spec->ll, migrationKind,
                        (uint8_t)((attrib->flagsA >> 3) & 3),
                        std::string((const char *)spec->extObjId.bytes, 28)});
    if (!g_statusFs.empty()) {
        FsmsStat st;
        EXPECT_EQ(0, st.Open(g_statusFs.c_str(), AccessReadWrite));
        status add{};
        add.shadowedBlocks = (attrib->objSize + 1023) / 1024;
        EXPECT_EQ(0, st.Update(g_statusFs.c_str(), &add, StatusAddMigAddShadow));
        st.Close();
    }
    if (g_afterHandOver)
        g_afterHandOver(g_handed.size());
    if (rcOut != nullptr)
        *rcOut = 0;
    return 0;
}
void recordAbort(hsmTxnPrivObject_t *) { g_aborts++; }

class DirScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: DMAPI handles are opened with open_by_handle_at";
        ASSERT_FALSE(tmp.path.empty());
        fsName = tmp / "fs";
        store = tmp / "store";
        ASSERT_EQ(0, mkdir(fsName.c_str(), 0755));
        ASSERT_EQ(0, mkdir(store.c_str(), 0755));
        ASSERT_EQ(0, mkdir((tmp / "cat").c_str(), 0755));
        ASSERT_NO_FATAL_FAILURE(vudtest::openTestCatalogue(
            tmp / "cat", "128 \"QRM0128Z \\001M128\\n\"\n"
                         "2155 \"QRM2155Z \\001M2155<%s|%s>\\n\"\n"
                         "9219 \"QRM9219Z M9219\\n\"\n"
                         "9267 \"QRM9267Z \\001M9267<%s|%s>\\n\"\n"
                         "9288 \"QRM9288Z \\001M9288<%s|%llu>\\n\"\n"
                         "9289 \"QRM9289Z \\001M9289<%s>\\n\"\n"
                         "9290 \"QRM9290Z \\001M9290<%s>\\n\"\n"
                         "9951 \"QRM9951Z \\001M9951<%s>\\n\"\n"));
        dmemu_set_mode(DMEMU_INPROCESS);
        dm_fsid_t fsid = 0;
        ASSERT_EQ(0, dmemu_enable_fs(fsName.c_str(), store.c_str(), 0, 0, &fsid)) << strerror(errno);
        ASSERT_EQ(0, dmemu_reset());
        facade = XDSMAPI::getXDSMAPI();
        ASSERT_EQ(1, facade->initService());
        facade->setSID(0);
        sid = facade->createSession(0, "dir scan test", 0);
        ASSERT_NE(0u, sid);
        savedOptions = optionsP;
        mpPoolInit();
        opts.reset(new clientOptions(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable));
        opts->dmSessionId = sid;
        opts->minmigfilesize = 4097; // fence post 4096
        optionsP = opts.get();
        hsmSetWhoAmI("vudmigrate");
        session = new_SessionObject(opts.get(), 0);
        ASSERT_NE(nullptr, session);
        HSMGlobalCB::GetHsmCB()->quota[0] = '\0';
        g_handed.clear();
        g_aborts = 0;
        g_statusFs.clear();
        g_afterHandOver = nullptr;
        DirScanSeams seams;
        seams.migrObj = recordMigrObj;
        seams.abort = recordAbort;
        dirScanSetSeams(seams);
        writeStatus(0);
    }
    void TearDown() override {
        if (facade == nullptr)
            return;
        dirScanSetSeams(DirScanSeams());
        if (session != nullptr)
            delete_SessionObject(session);
        optionsP = savedOptions;
        facade->setSID(0);
        dmemu_clear_failures();
        dmemu_reset();
        nlterm();
        destroyNlsGlobalObject();
    }
    void writeStatus(uint64_t shadowedKB) {
        ASSERT_EQ(0, mkdir((fsName + "/.Tarnwell").c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1);
        FsmsStat st;
        ASSERT_EQ(0, st.Open(fsName.c_str(), AccessWrite));
        status rec{};
        rec.shadowedBlocks = shadowedKB;
        ASSERT_EQ(0, st.OverWrite(fsName.c_str(), &rec));
        st.Close();
    }
    // A file with `data` bytes written at its start and a logical size of
    // `size` (a hole after the data).
    void file(const std::string &name, size_t data, off_t size) {
        std::string path = fsName + name;
        int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        std::string bytes(data, 'd');
        ASSERT_EQ((ssize_t)data, write(fd, bytes.data(), data));
        ASSERT_EQ(0, ftruncate(fd, size));
        ASSERT_EQ(0, fsync(fd));
        close(fd);
    }
    void premigrated(const std::string &name, uint8_t seed) {
        xdsm_handle_t h;
        ASSERT_EQ(1, handleSetWithPath(&h, (fsName + name).c_str()));
        s_midExtObjId id{};
        memset(id.bytes, seed, sizeof id.bytes);
        dm_attrname_t n{};
        memcpy(n.an_chars, DMI_ATTR_PMIG, strlen(DMI_ATTR_PMIG));
        EXPECT_EQ(1, facade->setDmattr(sid, h, DM_NO_TOKEN, &n, 0, sizeof id.bytes, id.bytes));
        handleFree(&h);
    }
    // Runs the scan of hl with pattern ll; what it showed into *shown.
    int scan(const std::string &hl, const std::string &ll, int mode, std::string *shown,
             int *selected = nullptr, int *found = nullptr, DirScanListing *listing = nullptr) {
        fileSpec_t *spec = fmNewFileSpec(fsName.c_str(), hl.c_str(), ll.c_str());
        EXPECT_NE(nullptr, spec);
        int sel = 0, fnd = 0, rc = 0;
        // The recorder never looks behind the list's pointer.
        hsmTxnPrivObject_t *txn = reinterpret_cast<hsmTxnPrivObject_t *>(&g_handed);
        *shown = vudtest::messagesOf([&] {
            rc = migrProcessDirs(session, nullptr, &txn, spec, fsName.c_str(), 0, mode, &sel, &fnd,
                                 listing);
        });
        fmDeleteFileSpec(spec);
        if (selected != nullptr)
            *selected = sel;
        if (found != nullptr)
            *found = fnd;
        return rc;
    }
    // The scan of one operand with the listing kept from the operands
    // before it, against the scan of the same operand on its own: the same
    // result, messages, flags and files handed on.  The files handed on.
    std::vector<std::string> scanLikeAlone(const std::string &ll, int mode,
                                           DirScanListing &listing) {
        SCOPED_TRACE(ll);
        std::string shownWith, shownAlone;
        int selWith = 0, fndWith = 0, selAlone = 0, fndAlone = 0;
        g_handed.clear();
        int rcWith = scan("", ll, mode, &shownWith, &selWith, &fndWith, &listing);
        std::vector<std::string> handedWith = handedNames();
        g_handed.clear();
        int rcAlone = scan("", ll, mode, &shownAlone, &selAlone, &fndAlone);
        EXPECT_EQ(rcAlone, rcWith);
        EXPECT_EQ(shownAlone, shownWith);
        EXPECT_EQ(handedNames(), handedWith);
        EXPECT_EQ(selAlone, selWith);
        EXPECT_EQ(fndAlone, fndWith);
        return handedWith;
    }
    std::vector<std::string> handedNames() const {
        std::vector<std::string> out;
        for (const Handed &h : g_handed)
            out.push_back(h.name);
        return out;
    }

    vudtest::TempDir tmp;
    std::string fsName, store;
    XDSMAPI *facade = nullptr;
    dm_sessid_t sid = 0;
    clientOptions *savedOptions = nullptr;
    std::unique_ptr<clientOptions> opts;
    Sess_o *session = nullptr;
};

TEST_F(DirScanTest, FencePostIsCheckedAgainstTheSmallerOfSizeAndAllocation) {
    file("/exact", 4096, 4096);           // exactly the fence post: 9288
    file("/above", 8192, 8192);           // migrated
    file("/sparse", 4096, 1 << 20);       // 1 MiB, 4 KiB on disk: 9288 with 4096
    file("/sparse-big", 65536, 1 << 20);  // 1 MiB, 64 KiB on disk: migrated
    file("/empty", 0, 0);
    file("/other.txt", 8192, 8192);
    std::string shown;
    int selected = 0, found = 0;
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown, &selected, &found));
    EXPECT_EQ((std::vector<std::string>{"/above", "/other.txt", "/sparse-big"}), handedNames());
    EXPECT_EQ(1, selected);
    EXPECT_EQ(1, found);
    EXPECT_NE(std::string::npos, shown.find("M9288<" + fsName + "/exact|4096>")) << shown;
    EXPECT_NE(std::string::npos, shown.find("M9288<" + fsName + "/sparse|4096>")) << shown;
    EXPECT_NE(std::string::npos, shown.find("M9288<" + fsName + "/empty|0>")) << shown;
    for (const Handed &h : g_handed) {
        EXPECT_EQ(MIGR_MODE_MIGRATE, h.mode);
        EXPECT_EQ(0, h.state) << h.name;
        EXPECT_NE(std::string(28, '\0'), h.extObjId) << "a resident file gets a new id";
    }

    // A pattern that matches nothing selects and finds nothing.
    g_handed.clear();
    EXPECT_EQ(0, scan("", "/*.dat", MIGR_MODE_MIGRATE, &shown, &selected, &found));
    EXPECT_EQ(0, selected);
    EXPECT_EQ(0, found);
    EXPECT_TRUE(g_handed.empty());
    EXPECT_EQ(0, scan("", "/other.t?t", MIGR_MODE_PREMIGRATE, &shown, &selected, &found));
    EXPECT_EQ((std::vector<std::string>{"/other.txt"}), handedNames());
    EXPECT_EQ(MIGR_MODE_PREMIGRATE, g_handed[0].mode);
}

TEST_F(DirScanTest, PremigratedFilesAreNotPremigratedAgain) {
    file("/pm", 8192, 8192);
    premigrated("/pm", 7);
    std::string shown;
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_PREMIGRATE, &shown));
    EXPECT_TRUE(g_handed.empty());
    EXPECT_NE(std::string::npos, shown.find("M9951<" + fsName + "/pm>\nM9219")) << shown;
}

TEST_F(DirScanTest, QuotaReachedOnTheThirdOfFiveAbortsTheListAndStops) {
    // 1 MB quota; every file handed on adds its 400 KB to the status file,
    // as its migration would.
    snprintf(HSMGlobalCB::GetHsmCB()->quota, sizeof HSMGlobalCB::GetHsmCB()->quota, "1");
    g_statusFs = fsName;
    for (int i = 1; i <= 5; ++i)
        file("/f" + std::to_string(i), 400 * 1024, 400 * 1024);
    std::string shown;
    EXPECT_EQ(MIGR_SCAN_QUOTA_REACHED, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ((std::vector<std::string>{"/f1", "/f2"}), handedNames());
    EXPECT_EQ(1, g_aborts);
    EXPECT_NE(std::string::npos, shown.find("M9267<vudmigrate|" + fsName + ">")) << shown;
}

// The quota check reads the status file once for a run of files, and again
// after each write of this process's own.
TEST_F(DirScanTest, QuotaFiguresAreKeptUntilThisProcessWritesTheStatus) {
    snprintf(HSMGlobalCB::GetHsmCB()->quota, sizeof HSMGlobalCB::GetHsmCB()->quota, "1000");
    for (int i = 1; i <= 20; ++i)
        file("/f" + std::to_string(i), 8192, 8192);
    std::string shown;
    unsigned long gets = FsmsStat::getsOfThisProcess();
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ(20u, handedNames().size());
    EXPECT_LE(FsmsStat::getsOfThisProcess() - gets, 5u) << "a read for every file";
    g_handed.clear();
    g_statusFs = fsName; // every hand-over writes the status file
    gets = FsmsStat::getsOfThisProcess();
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ(20u, handedNames().size());
    EXPECT_EQ(20u, FsmsStat::getsOfThisProcess() - gets);
}

// The operands of one file each (a file list) share the command's kept
// figures as the files of one scan do: one read for a run of them, one for
// each after a write of this process's own, and a quota reached on kept
// figures is checked on figures read then.
TEST_F(DirScanTest, QuotaFiguresAreKeptAcrossTheOperandsOfOneListing) {
    snprintf(HSMGlobalCB::GetHsmCB()->quota, sizeof HSMGlobalCB::GetHsmCB()->quota, "1000");
    for (int i = 1; i <= 20; ++i)
        file("/f" + std::to_string(i), 8192, 8192);
    DirScanListing listing;
    std::string shown;
    auto eachAlone = [&] {
        g_handed.clear();
        unsigned long gets = FsmsStat::getsOfThisProcess();
        for (int i = 1; i <= 20; ++i)
            EXPECT_EQ(0, scan("", "/f" + std::to_string(i), MIGR_MODE_MIGRATE, &shown, nullptr,
                              nullptr, &listing));
        EXPECT_EQ(20u, handedNames().size());
        return FsmsStat::getsOfThisProcess() - gets;
    };
    EXPECT_LE(eachAlone(), 5u) << "a read for every operand";
    g_statusFs = fsName; // every hand-over writes the status file
    EXPECT_GE(eachAlone(), 19u) << "the first may take the figures kept before";
    // 600 KB written by this process after the kept read (by an operand's
    // hand-over): the next operand reads them again and stops at 1 MB.
    g_statusFs.clear();
    snprintf(HSMGlobalCB::GetHsmCB()->quota, sizeof HSMGlobalCB::GetHsmCB()->quota, "1");
    file("/big1", 500 * 1024, 500 * 1024);
    file("/big2", 500 * 1024, 500 * 1024);
    writeStatus(0);
    g_handed.clear();
    EXPECT_EQ(0, scan("", "/big1", MIGR_MODE_MIGRATE, &shown, nullptr, nullptr, &listing));
    {
        FsmsStat st;
        ASSERT_EQ(0, st.Open(fsName.c_str(), AccessReadWrite));
        status add{};
        add.shadowedBlocks = 600;
        ASSERT_EQ(0, st.Update(fsName.c_str(), &add, StatusAddMigAddShadow));
        st.Close();
    }
    EXPECT_EQ(MIGR_SCAN_QUOTA_REACHED,
              scan("", "/big2", MIGR_MODE_MIGRATE, &shown, nullptr, nullptr, &listing));
    EXPECT_EQ((std::vector<std::string>{"/big1"}), handedNames());
}

// Another process's change of the status file: a rise shows once the kept
// figures are older than their time; a fall never lets kept figures stop
// the scan.
TEST_F(DirScanTest, AnotherProcessesStatusChangeIsSeenByTheQuotaCheck) {
    snprintf(HSMGlobalCB::GetHsmCB()->quota, sizeof HSMGlobalCB::GetHsmCB()->quota, "1");
    auto elsewhere = [&](uint64_t shadowedKB) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            FsmsStat st;
            status rec{};
            rec.shadowedBlocks = shadowedKB;
            bool ok = st.Open(fsName.c_str(), AccessWrite) == 0 &&
                      st.OverWrite(fsName.c_str(), &rec) == 0;
            _exit(ok ? 0 : 1);
        }
        int st = 0;
        ASSERT_EQ(pid, waitpid(pid, &st, 0));
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    };
    file("/f1", 200 * 1024, 200 * 1024);
    file("/f2", 400 * 1024, 400 * 1024);
    std::string shown;
    // Risen to 900 KB after f1 was handed on: f2 no longer fits.
    g_afterHandOver = [&](size_t n) {
        if (n == 1) {
            elsewhere(900);
            usleep((DIR_SCAN_STATUS_KEPT_MS + 50) * 1000);
        }
    };
    EXPECT_EQ(MIGR_SCAN_QUOTA_REACHED, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ((std::vector<std::string>{"/f1"}), handedNames());
    // From 700 KB fallen to nothing at once after f1: f2 fits.
    g_handed.clear();
    writeStatus(700);
    g_afterHandOver = [&](size_t n) {
        if (n == 1)
            elsewhere(0);
    };
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ((std::vector<std::string>{"/f1", "/f2"}), handedNames());
}

TEST_F(DirScanTest, SubdirectoriesOnlyWithSubdirAndNeverTheHiddenDirectory) {
    ASSERT_EQ(0, mkdir((fsName + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((fsName + "/sub/deeper").c_str(), 0755));
    file("/top", 8192, 8192);
    file("/sub/in", 8192, 8192);
    file("/sub/deeper/down", 8192, 8192);
    file("/.Tarnwell/hidden", 8192, 8192);
    ASSERT_EQ(0, symlink("..", (fsName + "/sub/up").c_str()));
    std::string shown;
    opts->subdir = 0;
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ((std::vector<std::string>{"/top"}), handedNames());
    g_handed.clear();
    opts->subdir = 1;
    EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown));
    EXPECT_EQ((std::vector<std::string>{"/top", "/sub/in", "/sub/deeper/down"}), handedNames());
}

// Operands that each name one file of a directory, as a file list gives
// them, scanned with the listing the command keeps from one operand to the
// next: each finds what a scan of its own finds, also when the directory
// changed between the operands.
TEST_F(DirScanTest, OperandsOfOneDirectoryFindWhatEachFindsOnItsOwn) {
    file("/big", 8192, 8192);
    file("/small", 4096, 4096);
    file("/pm", 8192, 8192);
    premigrated("/pm", 7);
    file("/gone", 8192, 8192);
    file("/now-a-dir", 8192, 8192);
    file("/other.txt", 8192, 8192);
    using Names = std::vector<std::string>;
    struct Step {
        const char *what;
        std::function<void()> change; // before the operand
        std::string ll;
        int mode;
        Names handed;
    };
    const int mig = MIGR_MODE_MIGRATE, premig = MIGR_MODE_PREMIGRATE;
    const std::vector<Step> steps = {
        {"the first lists the directory", nullptr, "/big", mig, {"/big"}},
        {"at the fence post", nullptr, "/small", mig, {}},
        {"premigrated, premigrate mode", nullptr, "/pm", premig, {}},
        {"premigrated, migrate mode", nullptr, "/pm", mig, {"/pm"}},
        {"grown since the listing", [&] { file("/small", 8192, 8192); }, "/small", mig, {"/small"}},
        {"made since the listing", [&] { file("/new", 8192, 8192); }, "/new", mig, {"/new"}},
        {"removed since the listing", [&] { ASSERT_EQ(0, unlink((fsName + "/gone").c_str())); },
         "/gone", mig, {}},
        {"a directory now",
         [&] {
             ASSERT_EQ(0, unlink((fsName + "/now-a-dir").c_str()));
             ASSERT_EQ(0, mkdir((fsName + "/now-a-dir").c_str(), 0755));
         },
         "/now-a-dir", mig, {}},
        {"never there", nullptr, "/missing", mig, {}},
        {"a pattern", nullptr, "/other.t?t", mig, {"/other.txt"}},
        {"after the pattern's listing", nullptr, "/big", mig, {"/big"}},
    };
    DirScanListing listing;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        if (step.change)
            step.change();
        EXPECT_EQ(step.handed, scanLikeAlone(step.ll, step.mode, listing));
    }
}

// Where every file of the directory matters to an operand that names one
// file (another server's files are reported, subdirectories are scanned,
// Match takes another name for the one named), the listing kept from an
// earlier operand changes nothing.
TEST_F(DirScanTest, OperandsThatNeedTheWholeDirectoryStillGetIt) {
    ASSERT_EQ(0, mkdir((fsName + "/sub").c_str(), 0755));
    file("/f", 8192, 8192);
    file("/sub/f", 8192, 8192);
    file("/theirs", 8192, 8192);
    xdsm_handle_t h;
    ASSERT_EQ(1, handleSetWithPath(&h, (fsName + "/theirs").c_str()));
    char server[DMI_SERVER_NAME_SIZE] = "SRVB";
    ASSERT_EQ(0, dmiSetServerNameAttrib(sid, DM_NO_TOKEN, h, server));
    handleFree(&h);
    DirScanListing listing;
    scanLikeAlone("/f", MIGR_MODE_MIGRATE, listing);

    opts->subdir = 1;
    EXPECT_EQ((std::vector<std::string>{"/f", "/sub/f"}),
              scanLikeAlone("/f", MIGR_MODE_MIGRATE, listing));
    opts->subdir = 0;

    opts->hsmmultiserver = 1;
    strcpy(opts->servername, "SRVA");
    std::string shown;
    int found = 0;
    EXPECT_EQ(0, scan("", "/f", MIGR_MODE_MIGRATE, &shown, nullptr, &found, &listing));
    EXPECT_NE(std::string::npos, shown.find("M2155<" + fsName + "/theirs|SRVB>")) << shown;
    EXPECT_EQ(1, found);
    EXPECT_EQ((std::vector<std::string>{"/f"}), scanLikeAlone("/f", MIGR_MODE_MIGRATE, listing));
    opts->hsmmultiserver = 0;

    // In a UTF-8 locale Match reads a name it cannot convert byte for byte:
    // Latin-1 "\xe9" is the "\xc3\xa9" of the operand to it.
    std::string saved = setlocale(LC_CTYPE, nullptr);
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr)
        GTEST_SKIP() << "no C.UTF-8 locale";
    file("/\xc3\xa9", 8192, 8192);
    file("/\xe9", 8192, 8192);
    scanLikeAlone("/none*", MIGR_MODE_MIGRATE, listing); // lists both
    std::vector<std::string> handed = scanLikeAlone("/\xc3\xa9", MIGR_MODE_MIGRATE, listing);
    setlocale(LC_CTYPE, saved.c_str());
    EXPECT_EQ((std::vector<std::string>{"/\xc3\xa9", "/\xe9"}), handed);
}

// A bind mount of the file system's root inside itself makes the tree
// endless; the walk enters every directory once.
TEST_F(DirScanTest, ADirectoryReachedAgainThroughABindMountIsNotEnteredTwice) {
    ASSERT_EQ(0, mkdir((fsName + "/sub").c_str(), 0755));
    ASSERT_EQ(0, mkdir((fsName + "/sub/again").c_str(), 0755));
    file("/top", 8192, 8192);
    file("/sub/in", 8192, 8192);
    opts->subdir = 1;
    FS_RUN_IN_CHILD(fstest::MOUNT_NS, [&] {
        if (mount(fsName.c_str(), (fsName + "/sub/again").c_str(), nullptr, MS_BIND, nullptr) != 0)
            fstest::skipChild(std::string("no bind mount: ") + strerror(errno));
        std::string shown;
        EXPECT_EQ(0, scan("", "/*", MIGR_MODE_MIGRATE, &shown)) << shown;
        EXPECT_EQ((std::vector<std::string>{"/top", "/sub/in"}), handedNames());
    });
}

} // namespace
