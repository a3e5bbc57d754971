// A space-management command's life in a child process: start-up with its
// installation directory, option files and catalogue, the command id, the
// command line, and what the control block holds afterwards (or the message
// and exit status of a refused command line); signals during the command.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "hsm/common/program_identity.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "testing/build_paths.h"

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened yields an empty string and no error, so a missing output or trace
// file shows up as text that is not found.
std::string slurp(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping occurrences count too: "aa" is
// found twice in "aaa".
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// An installation directory with the build's catalogue, a system options
// file with one stanza and an empty user options file.
class CommandDir {
public:
    // Builds the whole directory before any child is forked. Each file stream is a temporary that
    // closes at the end of its statement, so the contents are on disk when a child starts.
    CommandDir() {
        char tmpl[] = "/tmp/vudcmdXXXXXX";
        // mkdtemp fills in the X characters in place, so the template has to be a writable array
        // and not a string literal.
        dir = mkdtemp(tmpl);
        // mkdtemp creates the directory with mode 0700. Without this, a child running as uid 65534
        // could not enter it to read its options and catalogue.
        chmod(dir.c_str(), 0755);
        fs::create_directory(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat");
        std::ofstream(dir + "/vud.sys") << "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n";
        std::ofstream(dir + "/vud.opt") << "";
        // Sets the modes explicitly so that they do not depend on the umask of the test run. The
        // directory needs its execute bits to be searchable, while the plain files need only be
        // readable.
        for (const char *f : {"/vud.sys", "/vud.opt", "/EN_US", "/EN_US/vudclientV3.cat"})
            chmod((dir + f).c_str(), std::string(f) == "/EN_US" ? 0755 : 0644);
    }
    // Also removes what the children left in the directory, such as child.out, child.err and the
    // error logs or traces that tests place there.
    ~CommandDir() { fs::remove_all(dir); }
    std::string dir;
};

// The result of one child run, as collected by the parent once the child has ended.
struct Outcome {
    int status = -1; // exit status, or 128 + signal
    std::string out, err;
    // Filled from the "name=value" lines of the child's output. Tests read it with operator[], so
    // a name that was never printed compares equal to an empty value.
    std::map<std::string, std::string> fields;
};

// What the child reports of the control block after a parse.
void reportFields(FILE *to) {
    // Runs in the child, because the parsed state exists only in that process. The parent gets it
    // back as text, one name to a line, and the names printed here are the keys used in the test
    // tables.
    HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
    fprintf(to, "help=%d\nsubAdd=%d\nsubQuery=%d\nsubRemove=%d\nsubDeactivate=%d\n", cb->help,
            cb->subAdd, cb->subQuery, cb->subRemove, cb->subDeactivate);
    fprintf(to, "subDisableFailover=%d\nsubEnableFailover=%d\nsubAddMultiServer=%d\n",
            cb->subDisableFailover, cb->subEnableFailover, cb->subAddMultiServer);
    fprintf(to, "hThreshold=%s\nlThreshold=%s\nstubSize=%s\nminMigFileSize=%s\n", cb->hThreshold,
            cb->lThreshold, cb->stubSize, cb->minMigFileSize);
    fprintf(to, "maxCandidates=%s\nmaxFiles=%s\nquota=%s\nfsServer=%s\n", cb->maxCandidates,
            cb->maxFiles, cb->quota, cb->fsServer);
    fprintf(to, "detail=%d\nverbose=%d\nfailover=%d\n", cb->restoreDefaults.detail, cb->verbose,
            cb->restoreDefaults.failover);
    // Joins the operands with commas and no trailing one, so "/a" and "/b" are reported as
    // "/a,/b".
    std::string ops;
    for (int i = 0; i < cb->operandCount; i++)
        ops += std::string(i ? "," : "") + cb->operands[i];
    fprintf(to, "operands=%s\noperandCount=%d\noperandCapacity=%d\n", ops.c_str(),
            cb->operandCount, cb->operandCapacity);
    fprintf(to, "identity=%s\nerrorlogname=%s\n", hsmWhoAmI(nullptr),
            optionsP ? optionsP->errorlogname : "");
}

// Selects what the child does once start-up has returned and the command id is set. Parse,
// SysThenParse and SecretParse share the parsing code, and the others leave the child without
// parsing.
enum class After { Parse, Abort, NewSession, Greetings, SecretParse, SysThenParse, SysExit, WaitForSignal, WritePipe, PostProcTwice,
                   InterruptThenRunOn, EndThenInterrupt };

// Runs start-up, the command id and ParseMigOptLong in a child; with uid
// not 0 the child becomes that user first.
Outcome runCommand(const CommandDir &d, int commandId, std::vector<std::string> args,
                   uid_t uid = 0, After after = After::Parse) {
    // Both files are truncated by each run, so a test that calls runCommand several times sees
    // only the latest child's output.
    std::string outPath = d.dir + "/child.out", errPath = d.dir + "/child.err";
    int ready[2];
    // Carries one byte from child to parent, used by WaitForSignal to say that start-up is over.
    EXPECT_EQ(0, pipe(ready));
    // Empties the stdio buffers before the fork. Otherwise the child would inherit pending test
    // output and write it a second time into its own file.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        // Opened before the change of user: the directory can be written only by its owner, so uid
        // 65534 could not create these files afterwards.
        int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(o, 1);
        dup2(e, 2);
        // The order matters: groups and group id go first, because a process that has given up
        // root may no longer change them. Status 91 marks a failed switch, distinct from the
        // statuses the command itself ends with.
        if (uid != 0) {
            gid_t gid = 65534;
            if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
                setresuid(uid, uid, uid) != 0)
                _exit(91);
        }
        setenv("VUD_DIR", d.dir.c_str(), 1);
        setenv("VUD_CONFIG", (d.dir + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", "/tmp", 1);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        std::vector<char *> argv;
        // The pointers refer to the strings in args, which is this function's own copy. They stay
        // valid and writable for the child's whole life, as the arguments of main would.
        for (std::string &a : args)
            argv.push_back(a.data());
        // Ends the vector with a null pointer as for main; argc is taken from args and does not
        // count it.
        argv.push_back(nullptr);
        int argc = static_cast<int>(args.size());
        // The result is only reported, not acted on, because a start-up that returns -1 may still
        // be followed by a working command, as with an error log that cannot be opened.
        int rc = smInitOptFile(argc, argv.data(), nullptr);
        fprintf(stdout, "init=%d\n", rc);
        // Must be set before the parse, which accepts different options and operands for different
        // ids: 17 takes the administration words, while 30 refuses options and 25 refuses
        // operands.
        HSMGlobalCB::GetHsmCB()->commandId = commandId;
        switch (after) {
        case After::SysExit:
            fprintf(stdout, "sys=%d\n", smSysOptFile(after == After::SysExit ? 1 : 0, nullptr));
            fprintf(stdout, "session=%d\n", HSMGlobalCB::GetHsmCB()->threadSession() != nullptr);
            fflush(nullptr);
            // The child leaves through _exit so that it never returns into the test runner it was
            // forked from. _exit does not flush stdio, hence the fflush before it.
            _exit(0);
        case After::Abort:
            abort();
        case After::NewSession: {
            // The system options file goes bad after start-up.
            std::ofstream(d.dir + "/vud.sys") << "SERVERNAME SRV1\n   NOSUCHOPTION 1\n";
            // Starts as a non-null dummy, so that "null=1" can only come from smNewSession
            // clearing the caller's pointer when it fails.
            Sess_o *session = reinterpret_cast<Sess_o *>(1);
            fprintf(stdout, "new=%d\n", smNewSession(&session, SESS_NO_POLICY, 0));
            fprintf(stdout, "null=%d\n", session == nullptr);
            fprintf(stdout, "close=%d\n", smCloseSession());
            fflush(nullptr);
            _exit(0);
        }
        case After::Greetings:
            smGreetings();
            fflush(nullptr);
            _exit(0);
        case After::SecretParse:
            // Marks the operands as passwords before the parse, which traces them.
            HSMGlobalCB::GetHsmCB()->secretOperands = 1;
            [[fallthrough]];
        case After::SysThenParse:
            // SecretParse falls through to here as well, so the test keeps it from reading the
            // system options file.
            if (after == After::SysThenParse)
                fprintf(stdout, "sys=%d\n", smSysOptFile(0, nullptr));
            [[fallthrough]];
        case After::Parse: {
            int parsed = ParseMigOptLong(argc, argv.data());
            fprintf(stdout, "parsed=%d\n", parsed);
            // A refused command line ends the process here with the parse result. A result of -1
            // reaches the parent as 255, since an exit status keeps only eight bits.
            if (parsed != HSM_PARSE_OK)
                hsmEndCommand(parsed);
            // Reported before smPostProc, because the report still reads the control block and the
            // options.
            reportFields(stdout);
            smPostProc();
            fflush(nullptr);
            _exit(0);
        }
        case After::WaitForSignal: {
            char c = 1;
            // Sent only after start-up has returned, so the parent cannot signal before the
            // command has had its chance to install its handlers.
            if (write(ready[1], &c, 1) != 1)
                _exit(92);
            // Waits at most about five seconds (500 times 10 ms) in short sleeps. Status 93 then
            // tells that no signal ended the child, and the test does not hang.
            for (int i = 0; i < 500; i++)
                usleep(10000);
            _exit(93);
        }
        case After::InterruptThenRunOn:
        case After::EndThenInterrupt: {
            // The signal reaches this thread (raise) before or after the
            // normal end began; what follows the handler's return is
            // reported.
            if (after == After::EndThenInterrupt)
                smPostProc();
            // raise returns only after the handler has returned, so "ran on" is printed only if
            // the handler let this thread continue.
            raise(SIGINT);
            fprintf(stdout, "ran on\n");
            fflush(nullptr);
            smPostProc();
            // 111 is used nowhere else, so it proves that the thread reached its own end and that
            // the handler did not choose the exit code.
            _exit(111);
        }
        case After::WritePipe: {
            int p[2];
            if (pipe(p) != 0)
                _exit(94);
            // With no reader left, the write raises SIGPIPE, whose default action kills the
            // process. The write returns -1 with EPIPE only if that signal no longer does so.
            close(p[0]);
            errno = 0;
            ssize_t n = write(p[1], "x", 1);
            fprintf(stdout, "write=%zd errno=%d\n", n, errno);
            fflush(nullptr);
            _exit(n == -1 && errno == EPIPE ? 0 : 95);
        }
        case After::PostProcTwice: {
            fprintf(stdout, "post=%d\n", smPostProc());
            fprintf(stdout, "post=%d\n", smPostProc());
            fflush(nullptr);
            CleanUp(SIGINT); // after the end of the command: nothing
            HsmNormalCleanUp();
            fprintf(stdout, "still here\n");
            fflush(nullptr);
            _exit(0);
        }
        }
        // A last stop that keeps a child from running on into the parent's code below.
        _exit(96);
    }
    // The parent must drop its own write end. If the child dies before it writes, read then
    // returns 0 at end of file and does not block for ever.
    close(ready[1]);
    Outcome r;
    if (after == After::WaitForSignal) {
        char c = 0;
        if (read(ready[0], &c, 1) == 1) {
            // Two interrupts 20 ms apart check that the second does not repeat the message. If the
            // child has already ended, the second is harmless: the pid stays reserved until
            // waitpid collects it.
            kill(pid, SIGINT);
            usleep(20000);
            kill(pid, SIGINT);
        }
    }
    close(ready[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Keeps a death by signal apart from a normal exit: an unhandled SIGABRT (6) would give 134,
    // where a handled one gives the clean-up's own status.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Read only after waitpid, when the child can write no more.
    r.out = slurp(outPath);
    r.err = slurp(errPath);
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        // Splits at the first equals sign, so a value may contain others. Lines without one, such
        // as "ran on", stay in out only, and a repeated name keeps its last value.
        size_t eq = l.find('=');
        if (eq != std::string::npos)
            r.fields[l.substr(0, eq)] = l.substr(eq + 1);
    }
    return r;
}

class CmdLine : public ::testing::Test {
protected:
    void SetUp() override {
        // Root is needed both to switch the child to another user and because the administration
        // words are refused to other users. Skipping in SetUp means that the test body does not
        // run.
        if (geteuid() != 0)
            GTEST_SKIP() << "the administration command's checks need root";
    }
    CommandDir d;
};

// One accepted command line, without the program name, and just those fields that the row wants
// checked.
struct Accepted {
    std::vector<std::string> args;
    std::map<std::string, std::string> fields;
};

TEST_F(CmdLine, AdministrationCommandStoresWordOptionsAndOperands) {
    // Sizes are stored in bytes: 3G becomes 3 * 1073741824 = 3221225472. Thresholds lose leading
    // zeros (007 becomes 7), while a quota is kept as typed. A server name is turned to upper
    // case. Abbreviations resolve to one option: -M and -MAX set maxCandidates, but -MAXF sets
    // maxFiles and leaves maxCandidates empty.
    const std::vector<Accepted> rows = {
        {{"a", "-HTHRESHOLD=007", "-STUBSIZE=3G", "/fs1"},
         {{"subAdd", "1"}, {"hThreshold", "7"}, {"stubSize", "3221225472"}, {"operands", "/fs1"}}},
        {{"Add", "-HTHRESHOLD=100", "-STUBSIZE=1K"}, {{"subAdd", "1"}, {"hThreshold", "100"},
                                                     {"stubSize", "1024"}}},
        {{"ADD", "-STUBSIZE=1Kb", "-MINMIGFILESIZE=1G"},
         {{"stubSize", "1024"}, {"minMigFileSize", "1073741824"}}},
        {{"add", "-MAX=50"}, {{"maxCandidates", "50"}}},
        {{"add", "-M=9"}, {{"maxCandidates", "9"}}},
        {{"add", "-MAXCANDIDATES=9999999"}, {{"maxCandidates", "9999999"}}},
        {{"add", "-MAXF=12"}, {{"maxFiles", "12"}, {"maxCandidates", ""}}},
        {{"add", "-QUOTA=000000000000015"}, {{"quota", "000000000000015"}}},
        {{"add", "-SERVER=srva", "-L=5"}, {{"fsServer", "SRVA"}, {"lThreshold", "5"}}},
        {{"update", "-l=0", "-FAILOVER=ignored", "/a", "/b"},
         {{"lThreshold", "0"}, {"failover", "1"}, {"operands", "/a,/b"}}},
        {{"D"}, {{"subDeactivate", "1"}}},
        {{"q", "-DETAIL"}, {{"subQuery", "1"}, {"detail", "1"}, {"verbose", "1"}}},
        {{"DISABLEF"}, {{"subDisableFailover", "1"}}},
        {{"ENABLEFAIL"}, {{"subEnableFailover", "1"}}},
        {{"-HELP"}, {{"help", "1"}}},
        {{}, {{"help", "1"}}},
        // The generic options were taken by the start-up.
        {{"query", "-TRACEMAX=10", "/x"}, {{"subQuery", "1"}, {"operands", "/x"}}},
    };
    for (const Accepted &row : rows) {
        std::vector<std::string> args = {"/opt/x/vudmigfs"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Outcome r = runCommand(d, 17, args);
        std::string label = ::testing::PrintToString(row.args);
        // Stops at the first failing row, because without a normal end there are no fields worth
        // comparing.
        ASSERT_EQ(0, r.status) << label << "\n" << r.out << r.err;
        EXPECT_EQ("0", r.fields["parsed"]) << label;
        EXPECT_EQ("vudmigfs", r.fields["identity"]) << label;
        for (const auto &[k, v] : row.fields)
            EXPECT_EQ(v, r.fields[k]) << label << " field " << k;
    }
}

struct Refused {
    std::vector<std::string> args;
    const char *message;
};

TEST_F(CmdLine, AdministrationCommandRefusesWithMessageAndMinusOne) {
    // Several rows lie just past a limit whose inside is in the accepted table: threshold 101
    // against 100, 8 and 10000000 candidates against 9 and 9999999, and a quota one digit longer.
    // ADDMULTISERVER is refused here because the options file does not set HSMMULTISERVER.
    const std::vector<Refused> rows = {
        {{"RE"}, "QRM1141E"},
        {{"a", "-STUBSIZE=4G"}, "QRM1107E"},
        {{"a", "-HTHRESHOLD=101"}, "QRM1107E"},
        {{"a", "-HTHRESHOLD=-"}, "QRM1107E"},
        {{"a", "-HTHRESHOLD"}, "QRM1107E"},
        {{"a", "-L=5="}, "QRM1107E"},
        {{"a", "-MAXCANDIDATES=8"}, "QRM1107E"},
        {{"a", "-MAXCANDIDATES=10000000"}, "QRM1107E"},
        {{"a", "-MIN=50"}, "QRM1107E"},
        {{"a", "-MINMIGFILESIZE=2G"}, "QRM1107E"},
        {{"a", "-QUOTA=0000000000000016"}, "QRM1107E"},
        {{"a", "-TRACEF"}, "QRM1107E"},
        {{"a", "--"}, "QRM1107E"},
        {{"a", "-"}, "QRM1107E"},
        {{"-DETAIL"}, "QRM1107E"},
        {{"ADDMULTISERVER"}, "QRM1141E"},
        {{"a", std::string("-SERVER=") + std::string(65, 'x')}, "QRM1107E"},
        // The pre-parse: a refused generic option, an argument too long.
        {{"a", "-TRACEMAX=lots"}, "QRM1107E"},
        {{"a", std::string(1279, 'x')}, "QRM1246E"},
    };
    for (const Refused &row : rows) {
        std::vector<std::string> args = {"vudmigfs"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        Outcome r = runCommand(d, 17, args);
        // Cut to 80 characters, since one row has an argument of 1279.
        std::string label = ::testing::PrintToString(row.args).substr(0, 80);
        EXPECT_EQ(255, r.status) << label << "\n" << r.out << r.err;
        // Exactly one occurrence, so a refusal reported twice, by the pre-parse and again by the
        // parse, would fail too.
        EXPECT_EQ(1, count(r.err, row.message)) << label << "\n" << r.err;
    }
}

TEST_F(CmdLine, ArgumentOfMaximumLengthPassesThePreParse) {
    // 1278 characters is the longest argument accepted; the refused table has the same case with
    // 1279.
    Outcome r = runCommand(d, 17, {"vudmigfs", "query", std::string(1278, 'f')});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(std::string(1278, 'f'), r.fields["operands"]);
}

TEST_F(CmdLine, MultiServerWordsAndFailoverSwitchFollowTheOptions) {
    Outcome r = runCommand(d, 17, {"vudmigfs", "ENABLEFAILOVER"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("1", r.fields["subEnableFailover"]);
    // Both options come from the user options file; the command then reads
    // the system options file too before its command line.
    std::ofstream(d.dir + "/vud.opt") << "HSMMULTISERVER YES\nFAILOVERDISABLED YES\n";
    // Both options take effect only through the options files, so these runs use SysThenParse.
    // ADDM is then accepted as an abbreviation of the multi-server word.
    r = runCommand(d, 17, {"vudmigfs", "ADDM", "/fs"}, 0, After::SysThenParse);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("1", r.fields["subAddMultiServer"]);
    EXPECT_EQ("/fs", r.fields["operands"]);
    r = runCommand(d, 17, {"vudmigfs", "ENABLEFAILOVER"}, 0, After::SysThenParse);
    ASSERT_EQ(0, r.status) << r.err;
    // With FAILOVERDISABLED set, the same word that enabled failover in the first run is stored as
    // a request to disable it.
    EXPECT_EQ("1", r.fields["subDisableFailover"]);
    EXPECT_EQ("0", r.fields["subEnableFailover"]);
}

TEST_F(CmdLine, OtherUsersMayOnlyQueryOrAskForHelp) {
    Outcome r = runCommand(d, 17, {"vudmigfs", "add", "/fs1"}, 65534);
    EXPECT_EQ(255, r.status) << r.out << r.err;
    EXPECT_EQ(1, count(r.err, "QRM9012E")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("vudmigfs")) << r.err;
    // Query and help pass without root in each form, including an empty command line, which counts
    // as a request for help.
    for (std::vector<std::string> ok :
         {std::vector<std::string>{"vudmigfs", "query"}, {"vudmigfs", "help"},
          {"vudmigfs", "-HELP"}, {"vudmigfs"}}) {
        r = runCommand(d, 17, ok, 65534);
        EXPECT_EQ(0, r.status) << ok.back() << "\n" << r.err;
    }
}

TEST_F(CmdLine, LetterSyntax) {
    // Reached directly: ParseMigOptShort on its own.
    struct Row {
        std::vector<std::string> args;
        int status;
        const char *message; // or null
        std::map<std::string, std::string> fields;
    };
    // The letter syntax differs from the word syntax: subcommands are case-sensitive ("Add" is
    // refused), a server name keeps its case, and a bad value gives QRM0267E. An empty threshold
    // is stored as 0.
    const std::vector<Row> rows = {
        {{"add", "-t", "", "-s", "1K", "-x", "5", "-S", "srva", "/fs"}, 0, nullptr,
         {{"subAdd", "1"}, {"hThreshold", "0"}, {"stubSize", "1024"}, {"fsServer", "srva"},
          {"operands", "/fs"}}},
        {{"add", "-h"}, 0, nullptr, {{"help", "1"}}},
        {{"query", "-v", "/a"}, 0, nullptr, {{"subQuery", "1"}, {"verbose", "1"}, {"operands", "/a"}}},
        {{"Add"}, 255, "QRM1141E", {}},
        {{"add", "-t", "101"}, 255, "QRM0267E", {}},
        {{"add", "-s", "4G"}, 255, "QRM0267E", {}},
        {{"add", "-d"}, 255, nullptr, {}},
        {{"-version"}, 0, nullptr, {}},
    };
    for (const Row &row : rows) {
        std::vector<std::string> args = {"vudmigfs"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        std::string outPath = d.dir + "/short.out", errPath = d.dir + "/short.err";
        fflush(nullptr);
        // Forks by itself because runCommand parses with ParseMigOptLong. The set-up is otherwise
        // the same in outline, without a change of user.
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            int e = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(o, 1);
            dup2(e, 2);
            setenv("VUD_DIR", d.dir.c_str(), 1);
            setenv("VUD_CONFIG", (d.dir + "/vud.opt").c_str(), 1);
            setenv("VUD_LOG", "/tmp", 1);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            int argc = static_cast<int>(args.size());
            smInitOptFile(argc, argv.data(), nullptr);
            HSMGlobalCB::GetHsmCB()->commandId = 17;
            int parsed = ParseMigOptShort(argc, argv.data());
            if (parsed != HSM_PARSE_OK)
                hsmEndCommand(parsed);
            reportFields(stdout);
            fflush(nullptr);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        std::string label = ::testing::PrintToString(row.args);
        // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops
        // the test here.
        ASSERT_TRUE(WIFEXITED(status)) << label;
        EXPECT_EQ(row.status, WEXITSTATUS(status)) << label << slurp(errPath);
        if (row.message) {
            EXPECT_EQ(1, count(slurp(errPath), row.message)) << label << slurp(errPath);
        }
        std::map<std::string, std::string> fields;
        std::istringstream lines(slurp(outPath));
        for (std::string l; std::getline(lines, l);)
            if (l.find('=') != std::string::npos)
                fields[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
        for (const auto &[k, v] : row.fields)
            EXPECT_EQ(v, fields[k]) << label << " field " << k;
    }
}

TEST_F(CmdLine, TwentyFirstOperandGrowsTheList) {
    std::vector<std::string> args = {"vudmigfs", "query"};
    // Gives /fs0 to /fs20, one operand more than the list holds before it grows. The capacity of
    // 40 afterwards shows that it grows by more than the one place needed.
    for (int i = 0; i < 21; i++)
        args.push_back("/fs" + std::to_string(i));
    Outcome r = runCommand(d, 17, args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("21", r.fields["operandCount"]);
    EXPECT_EQ("40", r.fields["operandCapacity"]);
}

TEST_F(CmdLine, IdWithoutOptionSetRefusesOptionsAndKeepsOperands) {
    // Id 30 has no options of its own: plain words are kept as operands, but anything given as an
    // option is refused. Id 25 takes no operand at all and succeeds only when called alone.
    Outcome r = runCommand(d, 30, {"prog", "x", "y"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("x,y", r.fields["operands"]);
    r = runCommand(d, 30, {"prog", "x", "-FOO"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(1, count(r.err, "QRM1107E"));
    r = runCommand(d, 25, {"prog", "x"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ(1, count(r.err, "QRM1102E"));
    r = runCommand(d, 25, {"prog"});
    EXPECT_EQ(0, r.status);
}

TEST_F(CmdLine, ErrorLogNameSlashIsTheInstallationDirectory) {
    Outcome r = runCommand(d, 17, {"vudmigfs", "query", "-ERRORLOGNAME=/"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("0", r.fields["init"]) << r.err;
    // A lone slash is replaced by the installation directory plus the default file name. The
    // lower-case spelling below is accepted as well, and the case of its path is kept.
    EXPECT_EQ(d.dir + "/vuderror.log", r.fields["errorlogname"]);
    EXPECT_TRUE(fs::exists(d.dir + "/vuderror.log"));
    r = runCommand(d, 17, {"vudmigfs", "query", "-errorlogname=" + d.dir + "/Other.log"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(d.dir + "/Other.log", r.fields["errorlogname"]);
}

TEST_F(CmdLine, CommandLineWinsOverTheOptionsFile) {
    // Replaces the file from the fixture, so the stanza has to be written again in full. The first
    // run shows that its log name is used, which gives the second run something to override.
    std::ofstream(d.dir + "/vud.sys") << "SERVERNAME SRV1\n   TCPSERVERADDRESS 127.0.0.1\n"
                                      << "   ERRORLOGNAME " << d.dir << "/sys.log\n";
    Outcome r = runCommand(d, 17, {"vudmigfs", "query"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(d.dir + "/sys.log", r.fields["errorlogname"]);
    r = runCommand(d, 17, {"vudmigfs", "query", "-ERRORLOGN=" + d.dir + "/cl.log"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ(d.dir + "/cl.log", r.fields["errorlogname"]);
    EXPECT_TRUE(fs::exists(d.dir + "/cl.log"));
}

TEST_F(CmdLine, SystemOptionsGiveTheThreadAFreshSession) {
    Outcome r;
    // The thread then has a fresh, unconnected session object.
    r = runCommand(d, 17, {"vudmigfs"}, 0, After::SysExit);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("0", r.fields["sys"]);
    EXPECT_EQ("1", r.fields["session"]);
}

TEST_F(CmdLine, TracesHidePasswords) {
    std::string trace = d.dir + "/trace.out";
    // A password operand of a command whose operands are passwords.
    Outcome r = runCommand(d, 30, {"vudpasswd", "-TRACEFILE=" + trace, "-TRACEFLAGS=SM",
                                   "oldS3cret", "newS3cret"},
                           0, After::SecretParse);
    ASSERT_EQ(0, r.status) << r.err;
    std::string text = slurp(trace);
    // Argument 3 is the first password: the program is argument 0 and the two trace options are 1
    // and 2. "S3cret" is part of both passwords, so one search covers the two.
    EXPECT_NE(std::string::npos, text.find("Argument 3 is: '****'")) << text;
    EXPECT_EQ(std::string::npos, text.find("S3cret")) << text;
    // A password option's value, traced before the option is refused.
    r = runCommand(d, 30, {"vudpasswd", "-TRACEFILE=" + trace, "-TRACEFLAGS=SM",
                           "-PASSWORD=optS3cret"});
    EXPECT_EQ(255, r.status);
    text = slurp(trace);
    EXPECT_NE(std::string::npos, text.find("value: ****")) << text;
    EXPECT_EQ(std::string::npos, text.find("S3cret")) << text;
    // The refusal names the option, not the password.
    EXPECT_NE(std::string::npos, r.err.find("'-PASSWORD=****'")) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find("S3cret")) << r.err;
}

TEST_F(CmdLine, NoSessionWhenTheSystemOptionsFail) {
    // The child spoils vud.sys only after start-up has read it, so the failure belongs to
    // smNewSession alone. Closing with no session open still returns 0.
    Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, After::NewSession);
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("-1", r.fields["new"]);
    EXPECT_EQ("1", r.fields["null"]);
    EXPECT_EQ("0", r.fields["close"]);
}

TEST_F(CmdLine, Banner) {
    Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, After::Greetings);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.out.find("version 6.2.2.3 ")) << r.out;
    time_t now = time(nullptr);
    struct tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900, so 125 stands for 2025. The expected year follows the clock and
    // the test does not age.
    std::string copyright = "Copyright " + std::to_string(local.tm_year + 1900) +
                            ". All rights reserved.\n\n";
    EXPECT_NE(std::string::npos, r.out.find(copyright)) << r.out;
}

TEST_F(CmdLine, ErrorLogThatCannotBeOpenedIsNoFailure) {
    // vud.sys is a regular file, so no path below it can be opened. Missing permissions would not
    // do as a cause, because the test runs as root.
    Outcome r = runCommand(d, 17, {"vudmigfs", "query", "-ERRORLOGNAME=" + d.dir + "/vud.sys/x.log"});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("-1", r.fields["init"]);
    EXPECT_EQ(1, count(r.err, "QRM1398E")) << r.err;
}

TEST_F(CmdLine, InterruptPrintsOnceAndEndsWithMinusOne) {
    Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, After::WaitForSignal);
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_EQ(1, count(r.err, "QRM1159W")) << r.err;
}

// An interrupt ends the program through the clean-up, which frees what the
// interrupted thread was using (its session, the options, the pools): that
// thread goes no further, even to its own end.  One that comes once the
// normal end has begun lets that end finish with its own code.
TEST_F(CmdLine, AnInterruptedThreadGoesNoFurtherUnlessTheEndHasBegun) {
    // ranOn and message are the expected counts of "ran on" in the output and of the interrupt
    // message in the error output; together with the status they tell which of the two ends won.
    struct Case {
        After after;
        int status;
        int ranOn;
        int message;
    } cases[] = {
        {After::InterruptThenRunOn, 255, 0, 1},
        {After::EndThenInterrupt, 111, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.after));
        Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, c.after);
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        EXPECT_EQ(c.ranOn, count(r.out, "ran on")) << r.out;
        EXPECT_EQ(c.message, count(r.err, "QRM1159W")) << r.err;
    }
}

TEST_F(CmdLine, AbortEndsThroughTheCleanUp) {
    Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, After::Abort);
    // 255 and not 134 (128 + SIGABRT) shows that the signal was caught and the process ended by
    // its own exit.
    EXPECT_EQ(255, r.status) << r.err;
    EXPECT_EQ(1, count(r.err, "QRM1159W")) << r.err;
}

TEST_F(CmdLine, BrokenPipeDoesNotEndTheProcess) {
    Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, After::WritePipe);
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

TEST_F(CmdLine, EndPathsRunOnce) {
    Outcome r = runCommand(d, 17, {"vudmigfs"}, 0, After::PostProcTwice);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The second call must succeed as quietly as the first. "still here" then shows that the later
    // clean-up calls returned without ending the process, and the interrupt message must not
    // appear.
    EXPECT_EQ(2, count(r.out, "post=0"));
    EXPECT_EQ(1, count(r.out, "still here"));
    EXPECT_EQ(0, count(r.err, "QRM1159W"));
}

TEST_F(CmdLine, ProgramIdentityIsTheLastComponent) {
    // Covers a full path, a bare name with no slash, and a name directly under the root, where the
    // only slash is the first character.
    Outcome r = runCommand(d, 17, {"/a/b/vudmonitord", "query"});
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("vudmonitord", r.fields["identity"]);
    r = runCommand(d, 17, {"vudmonitord", "query"});
    EXPECT_EQ("vudmonitord", r.fields["identity"]);
    r = runCommand(d, 17, {"/dedivax", "query"});
    EXPECT_EQ("dedivax", r.fields["identity"]);
}

} // namespace
