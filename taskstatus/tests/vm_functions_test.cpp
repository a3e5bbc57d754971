// The virtual-machine functions: the mount program run as a real child with
// an argument vector (the recording program of testing/vm_mount_recorder),
// the password through a pipe and masked where the command is shown, the
// retry over network disk access, the VM list, the set-up, the drive-letter
// volumes, the detail text and the restore destination.
#include "testing/build_paths.h"
#include "taskstatus/vm_functions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <fcntl.h>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "foundation/guarded_memory.h"
#include "foundation/linked_list.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "taskstatus/tests/driver_test_support.h"
#include "testing/scoped_env.h"
#include "testing/test_catalogue.h"

using drivertest::OptionSession;

namespace {

// SetUp copies this path into vmMountProgram, so the code under test starts the recorder as its
// child, and the tests read back the arguments and password it received.
const std::string kRecorder =
    vudtest::buildDir() + "/testing/vm_mount_recorder/vm_mount_recorder";
// Blanks, a semicolon and a command substitution: word splitting or a shell on the way to the
// child would change this text, so an exact match in the record shows that neither took place.
const char kPassword[] = "S3cret pw;$(rm -rf /)";

// A file that cannot be opened yields an empty string, not an error. The checks that no run took
// place rely on this, since they read a record that does not exist.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of the recorder: its arguments and the password it read.
struct Run {
    std::vector<std::string> args;
    std::string password;
    // Tells a run that reported an empty password from one that reported none.
    bool hasPassword = false;
};

// A "run " line opens an entry, and the "arg " and "password " lines after it fill that entry. The
// "run " line must come first, because back() on an empty vector is undefined. The line "arg -h"
// gives the argument "-h".
std::vector<Run> runs(const std::string &path) {
    std::vector<Run> out;
    std::istringstream in(slurp(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("run ", 0) == 0)
            out.emplace_back();
        else if (line.rfind("arg ", 0) == 0)
            out.back().args.push_back(line.substr(4));
        else if (line.rfind("password ", 0) == 0) {
            out.back().password = line.substr(9);
            out.back().hasPassword = true;
        }
    }
    return out;
}

class VmMount : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(vudtest::openProductCatalogue());
        char tmpl[] = "/tmp/vm_mount_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        record = dir + "/runs";
        // The mount code passes its own environment to the child, so setting the variable in this
        // process is enough to reach the recorder.
        setenv("VM_RECORDER_OUT", record.c_str(), 1);
        unsetenv("VM_RECORDER_RCS");
        // vmMountProgram is a global that outlives the test. Its old value is kept here so that
        // TearDown can put it back for tests that run later in the same process.
        snprintf(savedProgram, sizeof savedProgram, "%s", vmMountProgram);
        snprintf(vmMountProgram, sizeof vmMountProgram, "%s", kRecorder.c_str());
        clientOptions *o = s.opts;
        snprintf(o->vmchost, sizeof o->vmchost, "vhost1.lab");
        snprintf(o->vmcuser, sizeof o->vmcuser, "backup admin");
        snprintf(o->vmcpw, sizeof o->vmcpw, "%s", kPassword);
        // With full type 1 a full-VM mount is supported, and transport 1 adds no -m option, so the
        // value after -t is the last argument of the command.
        o->vmfulltype = 1;
        o->vmbackvcbtransport = 1;
        memset(&entry, 0, sizeof entry);
        snprintf(entry.hostAddress, sizeof entry.hostAddress, "10.1.2.3");
        snprintf(entry.nodeName, sizeof entry.nodeName, "guest7");
        // A backslash is an ordinary character in a POSIX file name. "full\guest7" is therefore
        // one directory directly under dir, and the single mkdir of the mount code can create it.
        snprintf(entry.fullVmDir, sizeof entry.fullVmDir, "%s/full\\guest7", dir.c_str());
        snprintf(entry.fileLevelDir, sizeof entry.fileLevelDir, "%s/file\\guest7", dir.c_str());
    }
    void TearDown() override {
        snprintf(vmMountProgram, sizeof vmMountProgram, "%s", savedProgram);
        // The flag is global too; left set, it would make file-level mounts supported in later
        // tests.
        TEST_VMBACKUSEVCB.set = 0;
        unsetenv("VM_RECORDER_OUT");
        unsetenv("VM_RECORDER_RCS");
        nlterm();
        destroyNlsGlobalObject();
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
    }
    // What body prints on standard output.
    std::string shown(const std::function<void()> &body) {
        // Descriptor 1 itself is redirected, not just the stdio stream, so output that a child
        // writes to its inherited standard output is caught as well.
        std::string path = dir + "/stdout";
        // Text buffered before the switch must leave now, or it would end up in the file as if
        // body had printed it.
        fflush(stdout);
        int saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
        body();
        // What body left in the stdio buffer must reach the file before descriptor 1 points back
        // to the old output.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        return slurp(path);
    }
    OptionSession s;
    dsVmEntry_t entry;
    std::string dir, record;
    char savedProgram[1024];
};

TEST_F(VmMount, AFullVmMountRunsTheProgramWithAnArgumentVector) {
    int rc = -1;
    std::string out = shown([&] { rc = vmStartOffloadMount(s.session, &entry, 1); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(1u, entry.backupType);
    auto r = runs(record);
    ASSERT_EQ(1u, r.size());
    // "backup admin" stays one argument in spite of its blank, and the password's place is taken
    // by the number of the descriptor it can be read from.
    std::vector<std::string> expected = {kRecorder, "-h", "vhost1.lab", "-u", "backup admin",
                                         "--password-fd", "3", "-a", "ipaddr:10.1.2.3", "-r",
                                         std::string(entry.fullVmDir) + "\\BACKUP_CURRENT", "-t",
                                         "fullvm"};
    EXPECT_EQ(expected, r[0].args);
    // The password came through the pipe and nowhere else.
    EXPECT_TRUE(r[0].hasPassword);
    EXPECT_EQ(kPassword, r[0].password);
    for (const std::string &a : r[0].args)
        EXPECT_EQ(std::string::npos, a.find("S3cret"));
    EXPECT_EQ(std::string::npos, out.find("S3cret")) << out;
    // The shown text differs from the real arguments in two ways: it has "-p ****" where the child
    // gets "--password-fd 3", and it quotes arguments that hold a blank.
    EXPECT_NE(std::string::npos, out.find("-p ****")) << out;
    EXPECT_NE(std::string::npos, out.find("\"backup admin\"")) << out;
    // The staging directory was made.
    EXPECT_EQ(0, access(entry.fullVmDir, F_OK));
}

TEST_F(VmMount, TransportsAndTheRetryOverNetworkDiskAccess) {
    struct Case {
        int transport;
        const char *rcs;
        int result;
        // The last arguments of each run, "" for none.
        std::vector<std::string> tails;
        // The entry gets 4394 on a final failure, while the function returns the mount program's
        // own code, such as 5 or 7.
        int32_t finalRcInternal;
    } cases[] = {
        {1, "0", 0, {"fullvm"}, 0},                         // SAN: no mode
        {2, "0", 0, {"nbd"}, 0},                            // LAN
        {3, "0", 0, {"hotadd"}, 0},
        {5, "0", 0, {"nbdssl"}, 0},
        {4, "5", 5, {"nbd"}, 4394},                         // a failure without retry
        {6, "5,0", 0, {"fullvm", "nbd"}, 0},                // RETRY: once more over nbd
        {6, "5,7", 7, {"fullvm", "nbd"}, 4394},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.transport);
        // runs() reads the whole file, so the record of the case before has to go, or its runs
        // would be counted again.
        unlink(record.c_str());
        setenv("VM_RECORDER_RCS", c.rcs, 1);
        s.opts->vmbackvcbtransport = c.transport;
        // A successful mount does not touch this field, so a 4394 from an earlier case would show
        // through without the reset.
        entry.finalRcInternal = 0;
        int rc = -1;
        shown([&] { rc = vmStartOffloadMount(s.session, &entry, 1); });
        EXPECT_EQ(c.result, rc);
        EXPECT_EQ(c.finalRcInternal, entry.finalRcInternal);
        auto r = runs(record);
        // A full-VM entry needs no unmount command, so the clean-up after a failure adds no run:
        // "5" gives one run, "5,0" and "5,7" give two.
        ASSERT_EQ(c.tails.size(), r.size());
        for (size_t i = 0; i < r.size(); ++i)
            EXPECT_EQ(c.tails[i], r[i].args.back());
    }
}

TEST_F(VmMount, AFileLevelMountAndItsUnmount) {
    // Without the framework flag the file-level mount is not supported.
    EXPECT_EQ(906, vmStartOffloadMount(s.session, &entry, 2));
    EXPECT_TRUE(runs(record).empty());
    TEST_VMBACKUSEVCB.set = 1;
    int rc = -1;
    shown([&] { rc = vmStartOffloadMount(s.session, &entry, 2); });
    EXPECT_EQ(0, rc);
    EXPECT_EQ(2u, entry.backupType);
    // The mount is already the first run in the record, so the unmount, as the second, is expected
    // to end with the second code, 3.
    setenv("VM_RECORDER_RCS", "0,3", 1);
    std::string out = shown([&] { rc = vmEndOffloadMount(s.session, &entry); });
    EXPECT_EQ(3, rc);
    auto r = runs(record);
    ASSERT_EQ(2u, r.size());
    // Index 12 is the value after -t: program, four host and user arguments, two for the
    // descriptor, two each for -a and -r, then -t at 11.
    EXPECT_EQ("file", r[0].args[12]);
    std::vector<std::string> unmount = {kRecorder, "-h", "vhost1.lab", "-u", "backup admin",
                                        "--password-fd", "3", "-U", entry.fileLevelDir};
    EXPECT_EQ(unmount, r[1].args);
    EXPECT_EQ(kPassword, r[1].password);
    EXPECT_EQ(std::string::npos, out.find("S3cret"));
    // A full-VM entry is not unmounted: its staging directory stays for the
    // backup's end.
    entry.backupType = 1;
    // Without the old record, an empty result proves that this call started nothing.
    unlink(record.c_str());
    shown([&] { rc = vmEndOffloadMount(s.session, &entry); });
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(runs(record).empty());
}

TEST(VmList, TokensBecomeEntriesInOrder) {
    OptionSession s;
    snprintf(s.opts->vmbackdir, sizeof s.opts->vmbackdir, "/stage");
    s.opts->vmbackuptype = 1;
    LinkedList_t *list = nullptr;
    // The platform is checked before the list is created, so the pointer stays null and can be
    // used again by the calls below.
    EXPECT_EQ(906, vmGetVMList(s.session, "a", &list, 1));
    EXPECT_EQ(nullptr, list);
    EXPECT_EQ(109, vmGetVMList(s.session, nullptr, &list, 2));
    ASSERT_EQ(0, vmGetVMList(s.session, "web1.lab.example, esxhost[dbvm]\t'10.0.0.5'", &list, 2));
    ASSERT_EQ(3u, llGetNumItems(list));
    // The three tokens cover a dotted name, a name with the VM in brackets and a numeric address.
    // The address keeps its dots as node name, but its VM name is cut at the first dot, giving
    // "10".
    struct Expect {
        const char *vmName, *address, *node, *fullDir;
    } expected[] = {
        {"web1", "web1.lab.example", "web1", "/stage\\fullvm\\web1"},
        {"dbvm", "esxhost", "esxhost", "/stage\\fullvm\\esxhost"},
        {"10", "10.0.0.5", "10.0.0.5", "/stage\\fullvm\\10.0.0.5"},
    };
    for (uint32_t i = 0; i < 3; ++i) {
        auto *e = static_cast<dsVmEntry_t *>(llGetItemAt(list, i)->data);
        SCOPED_TRACE(i);
        EXPECT_STREQ(expected[i].vmName, e->vmName);
        EXPECT_STREQ(expected[i].address, e->hostAddress);
        EXPECT_STREQ(expected[i].node, e->nodeName);
        EXPECT_STREQ(expected[i].fullDir, e->fullVmDir);
        EXPECT_EQ(-1, e->finalRc);
        EXPECT_EQ(1u, e->entryDone);
        EXPECT_EQ(1u, e->backupType);
    }
    EXPECT_EQ(109, vmGetVMList(s.session, "x", &list, 2)); // the list is already set
    delete_LinkedList(list);
}

TEST(VmSetUp, BackupIsNotSupportedAndCredentialsAreChecked) {
    OptionSession s;
    clientOptions *o = s.opts;
    o->vmbackuptype = 0;
    o->vmfulltype = 1;
    // A restore with VCB works and becomes a full-VM restore.
    EXPECT_EQ(0, vmBackupInit(s.session, 0, 2));
    // The type was 0 before the call; a restore sets it to full VM, and the backup checks below
    // build on that value.
    EXPECT_EQ(1, o->vmbackuptype);
    // A backup that needs the framework, without the pretend flag: 906.
    EXPECT_EQ(906, vmBackupInit(s.session, 1, 1));
    // With the flag the credentials are checked first.
    TEST_VMBACKUPTEST2.set = 1;
    snprintf(o->vmchost, sizeof o->vmchost, "vhost");
    snprintf(o->vmcpw, sizeof o->vmcpw, "****");
    snprintf(o->vmcuser, sizeof o->vmcuser, "me");
    EXPECT_EQ(109, vmBackupInit(s.session, 1, 1)); // "****" counts as no password
    snprintf(o->vmcpw, sizeof o->vmcpw, "pw");
    // With host, user and password present the credential check passes, and the call gets as far
    // as the final answer for a backup, 906.
    EXPECT_EQ(906, vmBackupInit(s.session, 1, 1));
    TEST_VMBACKUPTEST2.set = 0;
    // A VSTOR restore is not supported here either.
    o->vmfulltype = 2;
    // Host, user and password are still set from above. Without them this restore would stop
    // earlier with 109.
    EXPECT_EQ(906, vmBackupInit(s.session, 1, 2));
}

// The letters directory as the platform lists it: each single upper-case
// letter is a volume, anything else is passed over.
TEST(VmVolumes, LettersOfTheDirectoryAreTheVolumes) {
    char tmpl[] = "/tmp/vmletters_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    const std::string d = tmpl;
    // "x" fails the upper-case test and "EF" the length test. D is created before C, yet the
    // volumes are expected in the order C, D.
    for (const char *name : {"D", "C", "x", "EF"})
        ASSERT_EQ(0, mkdir((d + "/" + name).c_str(), 0755));
    OptionSession s;
    dsVmEntry_t e{};
    snprintf(e.lettersDir, sizeof e.lettersDir, "%s", d.c_str());
    snprintf(e.nodeName, sizeof e.nodeName, "guest");
    EXPECT_EQ(0, vmGetVMAllLocal(s.session, &e));
    ASSERT_NE(nullptr, e.fsList);
    ASSERT_EQ(2u, llGetNumItems(e.fsList));
    const char *letters[] = {"C", "D"};
    for (uint32_t i = 0; i < 2; ++i) {
        auto *fs = static_cast<dsVmFsEntry_t *>(llGetData(e.fsList, llGetItemAt(e.fsList, i)));
        EXPECT_EQ(letters[i][0], fs->fsName[0]);
        EXPECT_EQ(d + "\\" + letters[i], fs->fsAccess);
    }
    // dsVmVMEntryFreeEnum frees the entry itself as well as its lists, so it needs a heap block.
    // After the copy both structures point to the same lists, and e must not be used once heap is
    // freed.
    dsVmEntry_t *heap = static_cast<dsVmEntry_t *>(vudMalloc(sizeof e, __FILE__, __LINE__));
    *heap = e;
    dsVmVMEntryFreeEnum(heap);
    std::string cmd = "rm -rf '" + d + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
}

TEST(VmVolumes, NoDirectoryListingMeansNoVolumes) {
    OptionSession s;
    dsVmEntry_t e{};
    snprintf(e.lettersDir, sizeof e.lettersDir, "/nonexistent\\letters");
    EXPECT_EQ(0, vmGetVMAllLocal(s.session, &e));
    ASSERT_NE(nullptr, e.fsList);
    EXPECT_EQ(0u, llGetNumItems(e.fsList));
    char *access = nullptr;
    // The list exists but is empty, so the answer is 124, not found, and not the 109 that a
    // missing list would give.
    EXPECT_EQ(124, vmGetVmFsAccess(&e, "\\\\guest\\c$", &access));
    // Entries as a listing would make them: the last match wins, whatever
    // the case.
    for (const char *letter : {"C", "D"}) {
        auto *fs = static_cast<dsVmFsEntry_t *>(vudMalloc(sizeof(dsVmFsEntry_t), __FILE__, __LINE__));
        memset(fs, 0, sizeof *fs);
        snprintf(fs->fsZimFS, sizeof fs->fsZimFS, "\\\\guest\\%c$", tolower(letter[0]));
        snprintf(fs->fsAccess, sizeof fs->fsAccess, "/stage\\letters\\%s", letter);
        // From here the list owns the block, and freeing the entry at the end releases it.
        llInsertAtBottom(e.fsList, fs);
    }
    EXPECT_EQ(0, vmGetVmFsAccess(&e, "\\\\GUEST\\D$", &access));
    // access points into the list entry and holds no copy, so it has to be compared before the
    // entry is freed.
    EXPECT_STREQ("/stage\\letters\\D", access);
    dsVmEntry_t *heap = static_cast<dsVmEntry_t *>(vudMalloc(sizeof e, __FILE__, __LINE__));
    *heap = e;
    dsVmVMEntryFreeEnum(heap);
}

TEST(VmDetail, TheCatalogGivesTheDetailText) {
    char tmpl[] = "/tmp/vm_detail_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    dsVmEntry_t e{};
    snprintf(e.fullVmDir, sizeof e.fullVmDir, "%s/guest", dir.c_str());
    snprintf(e.hostAddress, sizeof e.hostAddress, "10.0.0.9");
    char *detail = nullptr;
    ASSERT_EQ(0, vmGetVmDetailInfo(&e, &detail));
    // Neither a catalog nor a backup directory exists yet, so apart from the host address the
    // fields show their default words.
    EXPECT_STREQ("\\1\\1\\ZIM\\FULL\\VMNAME\\10.0.0.9\\HOSTSERVER\\0000\\VMID\\TIMESTAMP\\", detail);
    vudFree(detail, __FILE__, __LINE__);
    // The unnamed stream is destroyed at the end of this statement, which writes and closes the
    // file before the next call reads it. The backslashes make the whole tail part of one file
    // name under dir.
    std::ofstream(std::string(e.fullVmDir) + "\\BACKUP_CURRENT\\catalog")
        << "\"config.host\" \"esx7\"\n"
        << "broken line\n"
        << "\"uuid.bios\" \"42 1a\"\n"
        << "\"display_name\" \"Mail server\"\n"
        << "\"other\" \"ignored\"\n"
        << "\"timestamp\" \"2026-12-17\"\n";
    ASSERT_EQ(0, vmGetVmDetailInfo(&e, &detail));
    // The size stays "0000" because just the catalog file was made: its name contains
    // BACKUP_CURRENT, but no directory of that name exists to be measured.
    EXPECT_STREQ("\\1\\1\\ZIM\\FULL\\Mail server\\10.0.0.9\\esx7\\0000\\42 1a\\2026-12-17\\", detail);
    vudFree(detail, __FILE__, __LINE__);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)system(cmd.c_str());
}

TEST(VmRestoreDestination, PathsFromTheBaseAndTheDate) {
    OptionSession s;
    snprintf(s.opts->vmbackdir, sizeof s.opts->vmbackdir, "/stage");
    // An empty path asks for the configured base, here "/stage"; a path with text in it is taken
    // as the base instead.
    char path[1024] = "";
    EXPECT_EQ(0, vmGetRestoreDestination(s.session, "/guest7", path, 1));
    EXPECT_STREQ("/stage\\fullvm\\guest7\\", path);
    snprintf(path, sizeof path, "/restore/");
    EXPECT_EQ(0, vmGetRestoreDestination(s.session, "guest7", path, 0));
    std::string p = path;
    EXPECT_EQ(0u, p.find("/restore\\fullvm\\guest7\\RESTORE_DATE_")) << p;
    EXPECT_EQ('/', p.back());
    // The date fields are padded to fixed widths, so the length can be compared for whatever
    // moment the test runs at.
    EXPECT_EQ(std::string("RESTORE_DATE_2026_12_17[09-00-00]/").size(),
              p.size() - std::string("/restore\\fullvm\\guest7\\").size());
    EXPECT_EQ(906, vmBackupVM(nullptr));
    EXPECT_EQ(906, vmRestoreVM(nullptr, nullptr));
}

} // namespace
