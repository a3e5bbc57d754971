// The option sets of the space-management commands, each command line run
// through start-up and the parser in a child process of its own (the
// letter syntax's scanner keeps its position per process): the fields a
// command line sets, or the message and exit status it ends with.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "hsm/common/cmdline_parse.h"
#include "hsm/common/hsm_fs_table.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "testing/build_paths.h"

namespace {

namespace fs = std::filesystem;

// Runs command lines of the space-management commands in forked children and compares what the
// parser left behind. runCommand writes the options file, forks, performs start-up and parsing in
// the child, and has report print the control block as name=value lines, which the parent reads
// back into an Outcome. An operands line among them is the sign that parsing succeeded, and both
// row checkers rely on it. The children of one test write to the same two output files, so they
// have to run one after another.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Each search starts one character after the last hit, so overlapping hits count too: "aa" occurs
// twice in "aaa". The tests use it to show that a message was printed once and not repeated.
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// An installation directory with the build's catalogue and option files.
class CommandDir {
public:
    CommandDir() {
        char tmpl[] = "/tmp/vudoptsXXXXXX";
        dir = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700. Children that switch to another user must
        // still be able to enter it and read the option files.
        chmod(dir.c_str(), 0755);
        fs::create_directory(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat");
        std::ofstream(dir + "/vud.sys") << "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n";
        userOptions("");
        // Modes are set explicitly so that they do not depend on the umask of the test run. The
        // one directory in the list needs its execute bits to be entered.
        for (const char *f : {"/vud.sys", "/EN_US", "/EN_US/vudclientV3.cat"})
            chmod((dir + f).c_str(), std::string(f) == "/EN_US" ? 0755 : 0644);
    }
    ~CommandDir() { fs::remove_all(dir); }
    // Replaces the whole file, so options from an earlier call do not linger. The temporary stream
    // is closed at the end of its statement, before the mode is set.
    void userOptions(const std::string &text) const {
        std::ofstream(dir + "/vud.opt") << text;
        chmod((dir + "/vud.opt").c_str(), 0644);
    }
    std::string dir;
};

// The status is the child's exit code, or 128 plus the signal number if it was killed: a child
// ended by SIGSEGV, signal 11, gives 139.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::map<std::string, std::string> fields;
};

// The names printed here are the keys used in the test rows, so renaming one means changing the
// rows as well. A field that a new row wants to check has to be added here first.
void report(FILE *to) {
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    std::string ops;
    for (int i = 0; i < cb->operandCount; i++)
        ops += std::string(i ? "," : "") + cb->operands[i];
    fprintf(to, "help=%d\nverbose=%d\nfileDetail=%d\ndetail=%d\n", cb->help, cb->verbose,
            cb->fileDetail, cb->restoreDefaults.detail);
    fprintf(to, "premigrate=%d\nforce=%d\nmigOnOtherNode=%d\ntableOtherNode=%d\n", cb->premigrate,
            cb->force, cb->migOnOtherNode, HsmFsTable::s_migOnOtherNode);
    fprintf(to, "fileList=%s\nserverName=%s\n", cb->fileList, cb->serverName);
    fprintf(to, "recallOffset=%lld\nrecallSize=%llu\npreview=%d\ntapeOptimized=%d\n",
            static_cast<long long>(cb->recallOffset),
            static_cast<unsigned long long>(cb->recallSize), cb->preview, cb->tapeOptimized);
    // The option object is reached through a pointer, and -1 stands for its absence, a value that
    // none of the rows expects.
    fprintf(to, "fileInfo=%d\norphanCheck=%d\nexpiring=%d\nmaintFsck=%d\n", cb->fileInfo,
            cb->orphanCheck, cb->expiring, optionsP ? optionsP->maintFsck : -1);
    fprintf(to, "mgmtClass=%d\nsortedMigrated=%d\nshowOptions=%d\nsortedAll=%d\n", cb->mgmtClass,
            cb->sortedMigrated, cb->showOptions, cb->sortedAll);
    fprintf(to, "serverInfo=%d\nfailover=%d\n", cb->serverInfo, cb->restoreDefaults.failover);
    fprintf(to, "dataAccess=%d\ntimestampMode=%d\noutOfSpace=%d\nrecallMode=%d\natimeSync=%d\n",
            cb->dataAccess, cb->timestampMode, cb->outOfSpace, cb->recallMode, cb->atimeSync);
    fprintf(to, "showAttributesOnly=%d\nshowRecallModeOnly=%d\n", cb->showAttributesOnly,
            cb->showRecallModeOnly);
    fprintf(to, "noHeader=%d\nextObjId=%d\nallFiles=%d\nsummary=%d\nsysOption=%d\n",
            cb->noHeader, cb->extObjId, cb->allFiles, cb->summary, cb->sysOption);
    fprintf(to, "subdir=%d\ndigitOption=%d\n", optionsP ? optionsP->subdir : -1, cb->digitOption);
    // Printed last, so finding this line in the output means that the fields before it were
    // printed too.
    fprintf(to, "operands=%s\n", ops.c_str());
}

// Rows fill this by position, as in {14, {"-s", "srvb", "/f"}, 0, false, true, true}. New members
// belong at the end, because one inserted between the flags would shift their meaning without a
// compile error.
struct CmdRun {
    int id;
    std::vector<std::string> args; // after the program name
    uid_t uid = 0;
    bool expiration = false;
    bool letters = false;   // ParseMigOptShort called directly
    bool multiServer = false;
};

Outcome runCommand(const CommandDir &d, const CmdRun &run) {
    std::string outPath = d.dir + "/child.out", errPath = d.dir + "/child.err";
    d.userOptions(run.multiServer ? "HSMMULTISERVER YES\n" : "");
    std::vector<std::string> args = {"/opt/x/vudcmd"};
    args.insert(args.end(), run.args.begin(), run.args.end());
    // Empties the stdio buffers before the fork. Otherwise the child would hold a copy of pending
    // test output and flush it into its own output file.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Both files are opened before the user is changed, because the descriptors stay usable
        // after root rights are gone.
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(e, 2);
        if (run.uid != 0) {
            gid_t gid = 65534;
            // Order matters: groups and group id are changed while the process is still root, the
            // user id last. Once that is given up, the other two calls would fail.
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(run.uid, run.uid, run.uid) != 0)
                _exit(91);
        }
        // Points start-up at the test's own directory and options file. Setting LANG and removing
        // NLSPATH keeps the language settings of the calling shell from influencing the messages
        // compared later.
        setenv("VUD_DIR", d.dir.c_str(), 1);
        setenv("VUD_CONFIG", (d.dir + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", "/tmp", 1);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        // The pointers refer into the strings of args, which must not be changed or moved while
        // the parser runs. The closing null pointer is what a C program finds at the end of its
        // argv.
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        smInitOptFile(argc, argv.data(), nullptr);
        if (run.multiServer)
            smSysOptFile(0, nullptr);
        HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
        cb->commandId = run.id;
        cb->expirationMode = run.expiration ? 1 : 0;
        // Both copies of the setting start at 1, so that a row with -X can show them going to 0
        // and a row without it can show them untouched.
        cb->migOnOtherNode = 1;
        HsmFsTable::s_migOnOtherNode = 1;
        int parsed = run.letters ? ParseMigOptShort(argc, argv.data())
                                 : ParseMigOptLong(argc, argv.data());
        // A refused command line has to end here. If report ran after it, its operands line would
        // make expectRefused fail.
        if (parsed != HSM_PARSE_OK)
            hsmEndCommand(parsed);
        report(stdout);
        smPostProc();
        // _exit flushes no stdio buffers, so the report has to be written out by hand first. It is
        // used because exit would also run the exit handlers inherited from the test program.
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        size_t eq = l.find('=');
        // Lines without an equals sign, such as messages, are skipped. The split is at the first
        // one, so a value may itself contain others.
        if (eq != std::string::npos)
            r.fields[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return r;
}

// Names the row in a failure message. The cut at 120 characters keeps rows with long arguments
// readable.
std::string label(const CmdRun &run) {
    return "id " + std::to_string(run.id) + (run.letters ? " letters " : " ") +
           ::testing::PrintToString(run.args).substr(0, 120);
}

class OptionSets : public ::testing::Test {
protected:
    void SetUp() override {
        // Without root the child could not change its user id, so the whole fixture is skipped and
        // not reported as failing.
        if (geteuid() != 0)
            GTEST_SKIP() << "the root checks need a child that can become another user";
    }

    // The map lists just the fields the row is about; the others are printed by the child but not
    // compared.
    struct Accepted {
        CmdRun run;
        std::map<std::string, std::string> fields;
    };
    void expectAccepted(const std::vector<Accepted> &rows) {
        for (const Accepted &row : rows) {
            Outcome r = runCommand(d, row.run);
            // ASSERT leaves this helper at once, so the remaining accepted rows are not run, but
            // the calling test goes on with its refused rows.
            ASSERT_EQ(0, r.status) << label(row.run) << "\n" << r.out << r.err;
            ASSERT_EQ(1, r.fields.count("operands")) << label(row.run) << "\n" << r.out << r.err;
            for (const auto &[k, v] : row.fields)
                EXPECT_EQ(v, r.fields[k]) << label(row.run) << " field " << k;
        }
    }

    struct Refused {
        CmdRun run;
        int status;          // 255 for -1, 0 after a usage message
        const char *message; // counted once in the stream below
        bool onStdout = false;
        const char *insert = nullptr; // text the message must carry
    };
    // Uses EXPECT throughout, so one failing row does not hide the results of those after it.
    void expectRefused(const std::vector<Refused> &rows) {
        for (const Refused &row : rows) {
            Outcome r = runCommand(d, row.run);
            EXPECT_EQ(row.status, r.status) << label(row.run) << "\n" << r.out << r.err;
            const std::string &where = row.onStdout ? r.out : r.err;
            // Exactly one occurrence is demanded, which also catches a message printed by two
            // layers.
            EXPECT_EQ(1, count(where, row.message)) << label(row.run) << "\n" << r.out << r.err;
            if (row.insert != nullptr) {
                EXPECT_NE(std::string::npos, where.find(row.insert))
                    << label(row.run) << "\n" << where;
            }
            EXPECT_EQ(0, r.fields.count("operands")) << label(row.run) << " went on";
        }
    }

    CommandDir d;
};

// Covers the scaling of units and the limits on the number in front of them. 3G gives 3 ×
// 1073741824 = 3221225472, and 2147483646G gives 2305843007066210304, far beyond 32 bits, because
// the limit applies before the multiplication. An empty offset means 0, whereas an empty or zero
// size is refused.
TEST_F(OptionSets, RecallOffsetAndSizeWithUnits) {
    expectAccepted({
        {{15, {"-OFFSET=1K", "-SIZE=3G", "/fs/a"}},
         {{"recallOffset", "1024"}, {"recallSize", "3221225472"}, {"operands", "/fs/a"}}},
        {{15, {"-OFFSET=", "-SIZE=4294967294"}},
         {{"recallOffset", "0"}, {"recallSize", "4294967294"}}},
        // The number before scaling is limited, the scaled value is not.
        {{15, {"-OFFSET=2147483646G", "-SI=1k"}},
         {{"recallOffset", "2305843007066210304"}, {"recallSize", "1024"}}},
        {{15, {"-PREVIEW", "-T", "-D", "-R", "-FILELIST=/Tmp/List"}},
         {{"preview", "1"}, {"tapeOptimized", "1"}, {"fileDetail", "1"}, {"verbose", "1"},
          {"subdir", "1"}, {"fileList", "/Tmp/List"}}},
        {{15, {"-o", "2M", "-s", "1", "-p", "/fs/b"}, 0, false, true},
         {{"recallOffset", "2097152"}, {"recallSize", "1"}, {"preview", "1"},
          {"operands", "/fs/b"}}},
    });
    // 4294967295 and 2147483647 are each one more than the values accepted above, which pins both
    // limits. -OF is too short an abbreviation, while -SI is long enough. The letter syntax
    // reports a bad value with a message of its own.
    expectRefused({
        {{15, {"-SIZE=0"}}, 255, "QRM1107E", false, "-SIZE=0"},
        {{15, {"-SIZE="}}, 255, "QRM1107E"},
        {{15, {"-SIZE=4294967295"}}, 255, "QRM1107E"},
        {{15, {"-OFFSET=2147483647"}}, 255, "QRM1107E"},
        {{15, {"-OFFSET=-1"}}, 255, "QRM1107E"},
        {{15, {"-OFFSET=12x"}}, 255, "QRM1107E"},
        {{15, {"-OF=0"}}, 255, "QRM1107E"},
        // SERVERNAME exists only in multi-server mode.
        {{15, {"-SERVERNAME=a"}}, 255, "QRM1107E"},
        {{15, {"-s", "0"}, 0, false, true}, 255, "QRM0267E", false, "-s "},
        {{15, {"-o", "1x"}, 0, false, true}, 255, "QRM0267E", false, "-o "},
        {{15, {"-q"}, 0, false, true}, 0, "QRM9123I"},
    });
}

TEST_F(OptionSets, MigrateCommand) {
    // Keywords are matched without regard to case, while the file list keeps the case typed. The
    // server name is turned to upper case in both syntaxes, so srva arrives as SRVA.
    expectAccepted({
        {{14, {"-filelist=/Tmp/List", "-FO", "-P", "-X", "/fs/x"}},
         {{"fileList", "/Tmp/List"}, {"force", "1"}, {"premigrate", "1"},
          {"migOnOtherNode", "0"}, {"tableOtherNode", "0"}, {"operands", "/fs/x"}}},
        {{14, {"-l", "/tmp/list", "-R", "-v"}, 0, false, true},
         {{"fileList", "/tmp/list"}, {"subdir", "1"}, {"fileDetail", "1"}, {"operands", ""}}},
        {{14, {"-SE=srva"}, 0, false, false, true}, {{"serverName", "SRVA"}}},
        {{14, {"-s", "srvb", "/f"}, 0, false, true, true},
         {{"serverName", "SRVB"}, {"operands", "/f"}}},
        // Without -X the other-node choice stays as the program set it.
        {{14, {"-HELP"}}, {{"help", "1"}, {"migOnOtherNode", "1"}, {"tableOtherNode", "1"}}},
    });
    // A bad keyword ends with 255, but an unknown letter prints the usage and ends with 0. -SE is
    // the shortest form tried that works; -S is refused even in multi-server mode, and so is a
    // name of 65 characters.
    expectRefused({
        {{14, {"-S=srva"}, 0, false, false, true}, 255, "QRM1107E"},
        {{14, {"-SE=srva"}}, 255, "QRM1107E"},
        {{14, {"-F"}}, 255, "QRM1107E"},
        {{14, {"-SE=" + std::string(65, 's')}, 0, false, false, true}, 255, "QRM1107E"},
        // -2 reaches the scanner of id 14 as an unknown letter.
        {{14, {"-2", "/f"}}, 0, "QRM9124I"},
        {{14, {"-s", "srvb"}, 0, false, true}, 0, "QRM9124I"},
    });
}

// Checks that -1 and -2 are taken as digit options for this id, and which calls by another user
// are turned away. For user 65534 even -HELP is refused, whereas a lone operand passes.
TEST_F(OptionSets, ReconcileRootAndDigitOption) {
    expectAccepted({
        {{13, {"-2", "/fs/a"}}, {{"digitOption", "2"}, {"operands", "/fs/a"}}},
        {{13, {"-1", "-v", "/fs/a"}},
         {{"digitOption", "1"}, {"fileDetail", "1"}, {"operands", "/fs/a"}}},
        {{13, {"-D", "/fs/b"}}, {{"fileDetail", "1"}, {"verbose", "1"}}},
        // Operands alone are not checked for root in the keyword syntax.
        {{13, {"/fs/c"}, 65534}, {{"operands", "/fs/c"}}},
    });
    // The first row also looks for the program name in the message, which the child received as
    // the last part of /opt/x/vudcmd.
    expectRefused({
        {{13, {"-HELP"}, 65534}, 255, "QRM9012E", false, "vudcmd"},
        {{13, {"-2", "/fs/a"}, 65534}, 255, "QRM9012E"},
        {{13, {"-x"}, 0, false, true}, 0, "QRM9125I"},
    });
}

// Goes through the remaining ids to show that the same letter or keyword can set different fields.
// -D sets verbose for id 16 but leaves fileDetail at 0, while for ids 18 and 22 it also sets
// detail.
TEST_F(OptionSets, QueryCommandsAndModes) {
    // The rows for id 39 show that sysOption does not simply stay on: a second -SY takes it back
    // to 0, and so does an unknown keyword after it, with the parse still succeeding.
    expectAccepted({
        {{16, {"-DETAIL", "-F", "-O", "-M"}},
         {{"verbose", "1"}, {"fileDetail", "0"}, {"fileInfo", "1"}, {"orphanCheck", "1"},
          {"maintFsck", "1"}}},
        {{16, {"-1", "-d", "-o", "/fs"}},
         {{"digitOption", "1"}, {"verbose", "1"}, {"orphanCheck", "1"}, {"operands", "/fs"}}},
        {{16, {"-E", "/fs"}, 0, true}, {{"expiring", "1"}, {"operands", "/fs"}}},
        {{18, {"-SERVERINFO", "-SORTEDM", "-SORTEDA", "-M", "-O", "-D"}},
         {{"serverInfo", "1"}, {"sortedMigrated", "1"}, {"sortedAll", "1"}, {"mgmtClass", "1"},
          {"showOptions", "1"}, {"detail", "1"}, {"verbose", "1"}}},
        {{18, {"-SERVER=srvc"}, 0, false, false, true}, {{"serverName", "SRVC"}}},
        {{18, {"-f", "-i", "/fs"}, 0, false, true},
         {{"failover", "1"}, {"serverInfo", "1"}, {"operands", "/fs"}}},
        {{20, {"-N", "-EXT", "-R", "-FI=/l"}},
         {{"noHeader", "1"}, {"extObjId", "1"}, {"subdir", "1"}, {"fileList", "/l"}}},
        {{21, {"-A", "-S"}}, {{"allFiles", "1"}, {"summary", "1"}}},
        {{22, {"-D"}}, {{"detail", "1"}, {"verbose", "1"}}},
        {{26, {"-H", "/fs"}}, {{"help", "1"}, {"operands", "/fs"}}},
        {{28, {"-h"}, 0, false, true}, {{"help", "1"}}},
        {{39, {"-SYS"}}, {{"sysOption", "1"}}},
        {{39, {"-SYS", "-SY"}}, {{"sysOption", "0"}}},
        {{39, {"-SYS", "-NOSUCH"}}, {{"sysOption", "0"}}},
        // An unknown letter of id 39 asks for help and the scan goes on.
        {{39, {"-q", "-s"}, 0, false, true}, {{"help", "1"}, {"sysOption", "1"}}},
        {{25, {"-HELP"}}, {{"help", "1"}}},
    });
    // -FILEINFO is refused here because the row turns expiration mode on; in the normal mode
    // above, -F is accepted. Ids 25 and 27 take no operand, so help followed by one is an error of
    // its own kind.
    expectRefused({
        {{16, {"-FILEINFO"}, 0, true}, 255, "QRM1107E"},
        {{16, {"-C"}}, 255, "QRM9024E"},
        {{16, {"-c"}, 0, false, true}, 255, "QRM9024E"},
        {{18, {"-SERVERI"}}, 255, "QRM1107E"},
        {{18, {"-SERVER=srvc"}}, 255, "QRM1107E"},
        {{20, {"-EX"}}, 255, "QRM1107E"},
        {{22, {"-z"}, 0, false, true}, 0, "QRM9105I"},
        {{25, {"-HELP", "/fs"}}, 255, "QRM1102E"},
        {{25, {"-h", "/fs"}, 0, false, true}, 255, "QRM1102E"},
        {{27, {"-h", "x"}, 0, false, true}, 255, "QRM1102E"},
        {{27, {"-HELPX"}}, 255, "QRM1107E"},
    });
}

TEST_F(OptionSets, TestFlagsOfId27GoToTheOptionLayer) {
    // -H stands behind the flag on purpose: help being set shows that the parser went on after
    // handing the flag over.
    Outcome r = runCommand(d, {27, {"-TESTFLAGS=INSTRUMENT", "-H"}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("1", r.fields["help"]);
    // Another id does not know it.
    r = runCommand(d, {26, {"-TESTFLAGS=INSTRUMENT"}});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(1, count(r.err, "QRM1107E")) << r.err;
}

TEST_F(OptionSets, FileAttributesCommand) {
    // A keyword value may be a whole word or one letter, in either case: zero gives 2, NORMAL
    // gives 1. The first operand ends the options, so in "x -TIMESTAMP=NORMAL" the second argument
    // becomes an operand and the timestamp mode stays 0. Operands without any attribute option
    // mean that attributes are merely shown.
    expectAccepted({
        {{19, {"-DATAACCESS=zero", "-O=E", "-A=b", "-R=n", "/f"}},
         {{"dataAccess", "2"}, {"outOfSpace", "2"}, {"atimeSync", "2"}, {"recallMode", "1"},
          {"showAttributesOnly", "0"}, {"operands", "/f"}}},
        {{19, {"/f", "/g"}}, {{"showAttributesOnly", "1"}, {"operands", "/f,/g"}}},
        {{19, {"-DATAACCESS=NORMAL", "x", "-TIMESTAMP=NORMAL"}},
         {{"dataAccess", "1"}, {"timestampMode", "0"}, {"operands", "x,-TIMESTAMP=NORMAL"}}},
        {{19, {"-d", "e", "-t", "p", "/f"}, 0, false, true},
         {{"dataAccess", "3"}, {"timestampMode", "2"}, {"showAttributesOnly", "0"},
          {"operands", "/f"}}},
        {{19, {"-TIMESTAMP=P", "-HELP"}, 65534}, {{"timestampMode", "2"}, {"help", "1"}}},
        {{19, {"-HELP"}}, {{"help", "1"}, {"showAttributesOnly", "0"}}},
    });
    // The letter syntax is stricter than the keywords: the word zero and a capital B are refused
    // there. Another user may ask for help, as the accepted rows show, but is refused when an
    // attribute is to be set.
    expectRefused({
        {{19, {"-d", "zero"}, 0, false, true}, 255, "QRM9120E", false, "'zero'"},
        {{19, {"-t", "x"}, 0, false, true}, 255, "QRM9119E"},
        {{19, {"-o", "n2"}, 0, false, true}, 255, "QRM9118E"},
        {{19, {"-r", "s"}, 0, false, true}, 255, "QRM9117E"},
        {{19, {"-a", "B"}, 0, false, true}, 255, "QRM9326E"},
        {{19, {"-DATAACCESS=ZEROS"}}, 255, "QRM1107E", false, "-DATAACCESS=ZEROS"},
        {{19, {"-DATAACCESS="}}, 255, "QRM1107E"},
        {{19, {"-TIMESTAMP=P", "/f"}, 65534}, 255, "QRM9012E"},
        {{19, {"-t", "p"}, 65534, false, true}, 255, "QRM9012E"},
        {{19, {"-x"}, 0, false, true}, 0, "QRM9116I"},
    });
}

TEST_F(OptionSets, RecallModeCommand) {
    // showRecallModeOnly becomes 0 as soon as a mode is given. The third row gives none, just
    // -RECU and a file list, and therefore keeps it at 1.
    expectAccepted({
        {{29, {"-RECALLMODE=P", "/f"}},
         {{"recallMode", "5"}, {"showRecallModeOnly", "0"}, {"operands", "/f"}}},
        {{29, {"-RECA=streaming"}}, {{"recallMode", "4"}}},
        {{29, {"-RECU", "-FI=/x"}},
         {{"subdir", "1"}, {"fileList", "/x"}, {"showRecallModeOnly", "1"}}},
        {{29, {"-r", "n", "-R", "/f"}, 0, false, true},
         {{"recallMode", "1"}, {"subdir", "1"}, {"showRecallModeOnly", "0"}}},
    });
    // The message quotes a keyword's value in upper case, so x is reported as 'X', while the
    // letter syntax quotes it as typed. -REC is refused because it fits both -RECALLMODE and
    // -RECU.
    expectRefused({
        {{29, {"-RECALLMODE=X"}}, 255, "QRM9117E", false, "'X'"},
        {{29, {"-RECALLMODE=x"}}, 255, "QRM9117E", false, "'X'"},
        {{29, {"-r", "x"}, 0, false, true}, 255, "QRM9117E", false, "'x'"},
        {{29, {"-r", "P"}, 0, false, true}, 255, "QRM9117E", false, "'P'"},
        {{29, {"-REC=P"}}, 255, "QRM1107E"},
        // The usage of id 29 goes to standard output.
        {{29, {"-?"}, 0, false, true}, 0, "QRM9138I", true},
    });
}

// With the short option format the usage is message QRM9139I, in place of the QRM9138I that the -?
// row of the previous test gets. Both counts are checked, so printing the two together would fail
// as well.
TEST_F(OptionSets, RecallModeUsageFollowsTheOptionFormat) {
    d.userOptions("OPTIONFORMAT SHORT\n");
    // The options file is rewritten by runCommand unless multi-server is
    // asked for; run the child by hand around it.
    std::string outPath = d.dir + "/u.out";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // Standard output alone is redirected, since that is where this id prints its usage.
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        setenv("VUD_DIR", d.dir.c_str(), 1);
        setenv("VUD_CONFIG", (d.dir + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", "/tmp", 1);
        char a0[] = "vudcmd", a1[] = "-?";
        char *argv[] = {a0, a1, nullptr};
        smInitOptFile(2, argv, nullptr);
        HSMGlobalCB::GetHsmCB()->commandId = 29;
        hsmEndCommand(ParseMigOptShort(2, argv));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit code has a meaning only for a child that ended by itself, so this is established
    // before it is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::string out = slurp(outPath);
    EXPECT_EQ(1, count(out, "QRM9139I")) << out;
    EXPECT_EQ(0, count(out, "QRM9138I")) << out;
}

// Whatever stands on the password command's line may be a password: the
// parser's trace never shows it.
TEST_F(OptionSets, PasswordCommandOperandsAreNotTraced) {
    std::string trace = d.dir + "/trace.out";
    // The two trace options are arguments 1 and 2, which makes the first password argument 3. The
    // operands still reach the control block in clear text, as the comparison below shows; just
    // the trace is masked.
    Outcome r = runCommand(
        d, {28, {"-TRACEFILE=" + trace, "-TRACEFLAGS=SM", "oldS3cret", "newS3cret"}});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("oldS3cret,newS3cret", r.fields["operands"]);
    std::string text = slurp(trace);
    // Finding the masked argument proves that the trace was written. Without it the next check
    // would pass on an empty or missing file. The text S3cret is common to both passwords, so one
    // search covers them.
    EXPECT_NE(std::string::npos, text.find("Argument 3 is: '****'")) << text;
    EXPECT_EQ(std::string::npos, text.find("S3cret")) << text;
}

} // namespace
