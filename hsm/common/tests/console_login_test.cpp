// The console dialogs of the login callback and the password command, each
// in a child on a pseudo-terminal of its own (forkpty): the test types each
// answer once the child has shown its prompt (with the echo off for a
// password) and reads what the terminal showed.  The password command runs
// against the storage-server test peer started inside that child.
#include "hsm/common/console_login.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "foundation/dates.h"
#include "foundation/global_rc.h"
#include "hsm/common/hsm_global_cb.h"
#include "hsm/common/hsm_startup.h"
#include "messages/message_catalogue.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/tests/wire_items.h"
#include "session/password_file.h"
#include "session/session_control.h"
#include "testing/build_paths.h"
#include "testing/peer/peer_logon.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/peer_txn.h"
#include "testing/peer/storage_peer.h"

namespace {

namespace fs = std::filesystem;

// The tests run gsLoginCallback, hsmReadNewPassword and QvcMigPasswd in forked children, so global
// state and environment set there cannot leak from one test into the next. A test body runs in the
// child and returns its findings as one string joined with bars. onPty carries that string back
// through a pipe, apart from the terminal output, and the test compares both. Exit code 77 stands
// for a pseudo-terminal that could not be had and leads to a skip. A body whose setup fails exits
// with 78 instead, which fails the test.
constexpr int CANNOT_RUN = 77;

// The search resumes one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Serves both the child's report pipe and the typing on the terminal. A short write goes on from
// where it stopped and an interrupted one is repeated. Another error ends the loop silently, so
// the caller notices it only by the data that never arrives.
void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// One answer typed at the terminal: the line, and whether the child reads it
// as a password (the echo must then be off when it is typed).
struct Answer {
    std::string line;
    bool secret = true;
};

// The code stays -1 if the report pipe cannot be made and is CANNOT_RUN if forkpty fails. A child
// ended by a signal gives 128 plus the signal number.
struct PtyRun {
    int code = -1;      // the child's exit code
    std::string result; // what the child reported
    std::string screen; // what the terminal showed
    bool echoedSecret = false;
    // Counts the answers sent so far, which also makes it the index of the next one.
    size_t typed = 0;
};

// Runs body in a child whose controlling terminal and standard streams are
// a new pseudo-terminal.  Each answer is typed when the terminal shows one
// more prompt (": ") than answers typed so far.
PtyRun onPty(const std::function<std::string()> &body, const std::vector<Answer> &answers) {
    PtyRun run;
    int report[2];
    if (pipe(report) != 0)
        return run;
    // Buffered output would otherwise be copied into the child, whose own flush would print it on
    // the new terminal and so into the screen text.
    fflush(nullptr);
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        run.code = CANNOT_RUN;
        close(report[0]);
        close(report[1]);
        return run;
    }
    if (pid == 0) {
        close(report[0]);
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        std::string result = body();
        // _exit does not flush stdio, so without this the last buffered output would be missing
        // from the screen.
        fflush(nullptr);
        writeAll(report[1], result);
        close(report[1]);
        // Leaves without running the exit handlers and static destructors inherited from the test
        // program.
        _exit(0);
    }
    // The parent has to give up its copy of the write end. While it is open, the read end never
    // reports end of file and the loop below would run to its deadline.
    close(report[1]);
    // A read with nothing to deliver then returns -1, which the loop ignores, instead of blocking
    // it past the deadline.
    fcntl(report[0], F_SETFL, O_NONBLOCK);
    struct termios t;
    bool done = false;
    // A child still waiting after 20 seconds, for example at a prompt for which no answer is left,
    // is killed below and yields 128 + 9 = 137.
    time_t until = time(nullptr) + 20;
    while (!done && time(nullptr) < until) {
        struct pollfd p[2] = {{master, POLLIN, 0}, {report[0], POLLIN, 0}};
        // The 10 ms limit brings the loop round even when nothing new is shown, so a change of the
        // echo setting alone is noticed.
        poll(p, 2, 10);
        char buffer[1024];
        if (p[0].revents & POLLIN) {
            ssize_t got = read(master, buffer, sizeof buffer);
            if (got > 0)
                run.screen.append(buffer, static_cast<size_t>(got));
        }
        // Once the writer has closed, poll may report POLLHUP without POLLIN. The read must still
        // happen, because its 0 is what marks the result as complete.
        if (p[1].revents & (POLLIN | POLLHUP)) {
            ssize_t got = read(report[0], buffer, sizeof buffer);
            if (got > 0)
                run.result.append(buffer, static_cast<size_t>(got));
            else if (got == 0)
                done = true;
        }
        // The whole screen is counted afresh each time: with two answers typed, a third ": " must
        // be there before the next one goes out. A ": " in an ordinary message counts as well.
        if (run.typed < answers.size() &&
            count(run.screen, ": ") > static_cast<int>(run.typed)) {
            const Answer &a = answers[run.typed];
            // Asked on the master side, this gives the settings of the terminal the child uses. A
            // failed call is treated as echo still on.
            bool echoOff = tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0;
            // The prompt can appear before the child has turned the echo off. Typing now would
            // show the password and fail the echo check, so the answer waits for a later round.
            if (a.secret && !echoOff)
                continue;
            writeAll(master, a.line + "\n");
            run.typed++;
        }
    }
    // The rest of the screen.
    struct pollfd p = {master, POLLIN, 0};
    char buffer[1024];
    // Output may still be queued when the report pipe closes. Reading ends after 50 ms of silence,
    // on a hang-up without data, or on a read error.
    while (poll(&p, 1, 50) > 0 && (p.revents & POLLIN)) {
        ssize_t got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.screen.append(buffer, static_cast<size_t>(got));
    }
    // Looks for the line exactly as typed, in its own case. Answers under four characters are left
    // out: an empty one would be found in any text, and a very short one could match by chance.
    for (const Answer &a : answers)
        if (a.secret && a.line.size() >= 4 && run.screen.find(a.line) != std::string::npos)
            run.echoedSecret = true;
    // Without the kill, the waitpid below could block forever on a child that is still waiting for
    // input.
    if (!done)
        kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Closed only after the child is reaped, since closing the master hangs up the child's
    // terminal and could end it with SIGHUP.
    close(master);
    close(report[0]);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The catalogue for a child that calls the callback directly.
bool openCatalogue() {
    // True only if both the global object and the catalogue from the build tree could be set up.
    // Tests that build a PasswordCommand do not call this.
    nlsReturnInfo_t info;
    return newNlsGlobalObject(nullptr, 1) != nullptr &&
           nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1,
                  1, 1, &info, nullptr) == 0;
}

// A kind 2 or 4 record: name, current and new password buffers (65 bytes).
struct PasswordRecord {
    // The slots point into the object's own buffers, so a copy of the record would still refer to
    // the original's. One size in slot 3 serves both passwords, which is why their buffers must
    // stay equally long. snprintf cuts a value to 64 characters and terminates it.
    explicit PasswordRecord(const char *current = "", const char *fresh = "") {
        snprintf(name, sizeof name, "NODEA");
        snprintf(currentPw, sizeof currentPw, "%s", current);
        snprintf(freshPw, sizeof freshPw, "%s", fresh);
        login.slot[0].text = name;
        login.slot[1].text = currentPw;
        login.slot[2].text = freshPw;
        login.slot[3].u16 = sizeof currentPw;
    }
    char name[65], currentPw[65], freshPw[65];
    loginStruct_t login{};
};

// This has to be a macro: GTEST_SKIP returns from the function it stands in, and inside a helper
// it would leave only the helper.
#define SKIP_WITHOUT_PTY(run)                                                              \
    if ((run).code == CANNOT_RUN)                                                          \
    GTEST_SKIP() << "no pseudo-terminal here"

// The first answer is the current password. First1 and Other1 then differ and cost one round,
// while Second2 and second2 are accepted as equal because case does not matter.
TEST(ConsoleLogin, NewPasswordAfterOneMismatch) {
    PtyRun run = onPty(
        [] {
            if (!openCatalogue())
                _exit(CANNOT_RUN + 1);
            PasswordRecord r;
            int rc = gsLoginCallback(LOGIN_REQ_NEW_PASSWORD, &r.login);
            return std::to_string(rc) + "|" + r.currentPw + "|" + r.freshPw + "|" +
                   std::to_string(HSMGlobalCB::GetHsmCB()->passwordEntered) + "|" +
                   std::to_string(hsmNewPasswordEntered());
        },
        {{"oldSecret"}, {"First1"}, {"Other1"}, {"Second2"}, {"second2"}});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    // The current password first, then the pair; letters are upper-cased.
    EXPECT_EQ("0|OLDSECRET|SECOND2|1|1", run.result) << run.screen;
    EXPECT_EQ(1, count(run.screen, "QRM1311E")) << run.screen;
    // One prompt to repeat the password for each of the two rounds.
    EXPECT_EQ(2, count(run.screen, "Please enter the new password again: ")) << run.screen;
    EXPECT_FALSE(run.echoedSecret) << run.screen;
}

// The six answers make three pairs: aaaa1 with bbbb1 differs, the second pair is empty, and cccc1
// with dddd1 differs. That gives two mismatch messages and one for the empty password, and then
// the callback gives up.
TEST(ConsoleLogin, ThreeFailedAttemptsGiveMinusOne) {
    PtyRun run = onPty(
        [] {
            if (!openCatalogue())
                _exit(CANNOT_RUN + 1);
            PasswordRecord r("KNOWN");
            int rc = gsLoginCallback(LOGIN_REQ_NEW_PASSWORD, &r.login);
            return std::to_string(rc) + "|" + r.freshPw + "|" +
                   std::to_string(hsmNewPasswordEntered());
        },
        {{"aaaa1"}, {"bbbb1"}, {""}, {""}, {"cccc1"}, {"dddd1"}});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    // Nothing is left of a refused password.
    EXPECT_EQ("-1||0", run.result) << run.screen;
    EXPECT_EQ(2, count(run.screen, "QRM1311E")) << run.screen;
    EXPECT_EQ(1, count(run.screen, "QRM1051E")) << run.screen;
    // The current password was there: it was not asked for.
    EXPECT_EQ(0, count(run.screen, "Please enter the password for")) << run.screen;
}

TEST(ConsoleLogin, DialogsThatAskNothingOrOnlyReport) {
    PtyRun run = onPty(
        [] {
            if (!openCatalogue())
                _exit(CANNOT_RUN + 1);
            std::string out;
            // Both passwords there: nothing is asked.
            PasswordRecord both("OLD", "NEW");
            out += std::to_string(gsLoginCallback(LOGIN_REQ_NEW_PASSWORD, &both.login));
            // A node name there: nothing is asked.
            char node[65] = "NODEX";
            loginStruct_t logon{};
            logon.slot[0].text = node;
            // The buffer follows the return code, so "0NODEX" shows both success and a name left
            // as it was.
            out += "|" + std::to_string(gsLoginCallback(LOGIN_REQ_LOGON, &logon)) + node;
            // Reason 1 shows two messages, reason 3 none.
            loginStruct_t status{};
            status.slot[0].i32 = 1;
            out += "|" + std::to_string(gsLoginCallback(LOGIN_REQ_STATUS, &status));
            fflush(stderr);
            // The two markers bracket the call. Finding them side by side on the screen proves
            // that nothing was printed between them.
            fprintf(stderr, "<reason 3>");
            status.slot[0].i32 = 3;
            gsLoginCallback(LOGIN_REQ_STATUS, &status);
            fprintf(stderr, "</reason 3>");
            return out;
        },
        {});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    EXPECT_EQ("0|0NODEX|0", run.result);
    size_t first = run.screen.find("QRM1801E"), second = run.screen.find("QRM1507E");
    EXPECT_NE(std::string::npos, first) << run.screen;
    EXPECT_NE(std::string::npos, second) << run.screen;
    EXPECT_LT(first, second);
    EXPECT_NE(std::string::npos, run.screen.find("<reason 3></reason 3>")) << run.screen;
    EXPECT_EQ(0, count(run.screen, ": ")) << "something was asked: " << run.screen;
}

// The same report record is passed twice, and only the three fields of the global block differ.
// The first call must stay silent even though verbose is 1.
TEST(ConsoleLogin, SignOnReportOnlyWhenAskedFor) {
    PtyRun run = onPty(
        [] {
            if (!openCatalogue())
                _exit(CANNOT_RUN + 1);
            char name[] = "PEERSRV", type[] = "Linux";
            nfDate serverDate{}, lastAccess{};
            // These four numbers must come out as "version 6, release 2, level 1.4".
            uint16_t level[4] = {6, 2, 1, 4};
            loginStruct_t report{};
            report.slot[0].i32 = 1;
            report.slot[1].text = name;
            report.slot[2].text = type;
            report.slot[3].u16 = 2;
            report.slot[4].ptr = &serverDate;
            report.slot[5].ptr = &lastAccess;
            report.slot[6].ptr = level;
            HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
            cb->commandId = 28;
            cb->verbose = 1;
            gsLoginCallback(LOGIN_REQ_SIGNON_REPORT, &report);
            // Splits the screen text, so that the output of each call can be checked by itself.
            printf("<quiet>\n");
            cb->commandId = 18;
            cb->verbose = 0;
            cb->mgmtClass = 1;
            return std::to_string(gsLoginCallback(LOGIN_REQ_SIGNON_REPORT, &report));
        },
        {});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    EXPECT_EQ("0", run.result);
    size_t quiet = run.screen.find("<quiet>");
    ASSERT_NE(std::string::npos, quiet) << run.screen;
    EXPECT_EQ(std::string::npos, run.screen.substr(0, quiet).find("QRM1109I")) << run.screen;
    std::string after = run.screen.substr(quiet);
    for (const char *m : {"QRM1109I", "QRM1110I", "QRM1115I", "QRM1112I", "QRM1113I"})
        EXPECT_EQ(1, count(after, m)) << m << "\n" << after;
    EXPECT_NE(std::string::npos, after.find("PEERSRV")) << after;
    EXPECT_NE(std::string::npos, after.find("version 6, release 2, level 1.4")) << after;
    EXPECT_EQ(0, count(after, "QRM1114I")) << after;
}

TEST(ConsoleLogin, NodeNameAndRegistrationAreReadFromTheTerminal) {
    // Longer than the 256-byte contact buffer, to show that the input is cut to 255 characters and
    // the terminator.
    std::string longContact(300, 'c');
    PtyRun run = onPty(
        [] {
            if (!openCatalogue())
                _exit(CANNOT_RUN + 1);
            char node[65] = "";
            loginStruct_t logon{};
            // This record carries no buffer size, unlike the registration below. The 74 characters
            // typed come back as 63, four from "node" and 59 of the x's, although the buffer could
            // hold 64.
            logon.slot[0].text = node;
            int rc1 = gsLoginCallback(LOGIN_REQ_LOGON, &logon);
            char password[65] = "", contact[256] = "";
            loginStruct_t reg{};
            reg.slot[0].text = node;
            reg.slot[1].text = password;
            reg.slot[2].u16 = sizeof password;
            reg.slot[3].text = contact;
            reg.slot[4].u16 = sizeof contact;
            int rc2 = gsLoginCallback(LOGIN_REQ_REGISTER, &reg);
            // The length and the first three characters stand for the contact, which keeps the
            // expected string short.
            return std::to_string(rc1) + "|" + node + "|" + std::to_string(rc2) + "|" + password +
                   "|" + std::to_string(strlen(contact)) + std::string(contact, 3);
        },
        {{"node" + std::string(70, 'x'), false}, {"regPw1"}, {"regPw1"}, {longContact, false}});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    // The node name cut to 63 characters and upper-cased; the contact to 255.
    EXPECT_EQ("0|NODE" + std::string(59, 'X') + "|0|REGPW1|255ccc", run.result) << run.screen;
    EXPECT_NE(std::string::npos, run.screen.find(std::string(59, 'X').substr(0, 10)))
        << "the node name is typed with the echo on";
    EXPECT_FALSE(run.echoedSecret) << run.screen;
}

TEST(ConsoleLogin, BackgroundProcessIsNotAsked) {
    // No controlling terminal at all: 137 and nothing shown.
    int err[2];
    ASSERT_EQ(0, pipe(err));
    // Output still buffered here would be copied into the child and flushed into the pipe there,
    // and the check that nothing was shown would fail.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(err[0]);
        setenv("LANG", "C", 1);
        if (!openCatalogue())
            _exit(3);
        // A freshly forked child leads no process group, so setsid succeeds and detaches it from
        // the controlling terminal.
        setsid();
        // Both streams go to the pipe, so a prompt or message on either one reaches the parent.
        // The catalogue is opened before this, and what that might print is not captured.
        dup2(err[1], STDERR_FILENO);
        dup2(err[1], STDOUT_FILENO);
        char name[] = "NODEA", password[65] = "x";
        loginStruct_t login{};
        login.slot[0].text = name;
        login.slot[1].text = password;
        login.slot[2].u16 = sizeof password;
        int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &login);
        fflush(nullptr);
        // Code 0 needs both the return code and an untouched passwordEntered. A catalogue that
        // cannot be opened gives 3, anything else 1.
        _exit(rc == RC_LOGIN_NO_PROMPT && HSMGlobalCB::GetHsmCB()->passwordEntered == 0 ? 0 : 1);
    }
    close(err[1]);
    std::string shown;
    char buffer[256];
    ssize_t got;
    // Reads to end of file before waiting, so a child with much to say cannot block on a full pipe
    // while the parent waits for it.
    while ((got = read(err[0], buffer, sizeof buffer)) > 0)
        shown.append(buffer, static_cast<size_t>(got));
    close(err[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("", shown);
}

// ---- The password command against the test peer ---------------------------------

// What the child of a password-command test holds: the peer (account NODEA,
// password "secret"), an installation directory with one stanza for it and
// the node's stored password, and a started space-management command.
class PasswordCommand {
public:
    // The order matters: the peer must be running before its port can go into vud.sys, and the
    // files, the stored password and the environment must be in place before smInitOptFile runs.
    // It changes the environment and global state of the process, so build it only inside a child.
    explicit PasswordCommand(const std::string &root) {
        vudpeer::setCapability(signOn.server.funcMap, 6);
        vudpeer::setCapability(signOn.server.funcMap, 2);
        vudpeer::installSignOnHandlers(peer, signOn);
        txn = vudpeer::installTxnHandlers(peer);
        logon.install(peer, *txn);
        logon.setAccount("NODEA", {"secret", false, false});
        txn->setStandardPolicySet();
        started = peer.startOnOptionsPort();

        std::string dir = root + "/inst";
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before anything reads it. PASSWORDDIR names the same directory in which ZIM.PWD
        // is made below.
        std::ofstream(dir + "/vud.sys")
            << "MIGRATESERVER SRVA\nSERVERNAME SRVA\n   COMMMETHOD TCPIP\n"
            << "   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT " << peer.port4()
            << "\n   NODENAME NODEA\n   PASSWORDDIR " << root << "\n";
        std::ofstream(dir + "/vud.opt") << "";
        std::string pswdFile = root + "/ZIM.PWD";
        pswdFileInfo info{};
        info.path = pswdFile.data();
        psSetUpCryptoKey(info.key, "NODEA");
        info.keyReady = 1;
        // The password is stored only if the peer started, and a failure here also clears started.
        // It is written in upper case, while the peer's account holds "secret".
        started = started && dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECRET",
                                           "NODEA", "SRVA", nullptr, nullptr, nullptr,
                                           pswdFile.c_str()) == 0;
        trace = root + "/trace.out";
        setenv("VUD_DIR", dir.c_str(), 1);
        setenv("VUD_CONFIG", (dir + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", root.c_str(), 1);
        // The program as a file that exists: a root process is then allowed
        // to read and write the password file.
        char exe[4096] = {};
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        // readlink adds no terminator, so the string is built from the returned length. If the
        // link cannot be read, a plain name takes its place.
        args = {n > 0 ? std::string(exe, static_cast<size_t>(n)) : "vudpasswd",
                "-TRACEFILE=" + trace, "-TRACEFLAGS=SM,SESSION,PASSWORD"};
        // argv points into the strings of args. Both are members so that the pointers stay valid
        // for the object's life, and args must not change after this.
        for (std::string &s : args)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        // The count leaves out the closing null pointer, as for main.
        started = started && smInitOptFile(static_cast<int>(args.size()), argv.data(), nullptr) == 0;
        HSMGlobalCB::GetHsmCB()->commandId = 28;
    }
    // Each comparison adds 0 or 1. The tests use it to see how many password updates reached the
    // peer.
    int verbs(uint32_t code) const {
        int n = 0;
        for (const vudpeer::ReceivedVerb &v : peer.received())
            n += v.code == code;
        return n;
    }

    // Members are built in this order and destroyed in reverse, so signOn exists before logon is
    // made from it and outlives the peer.
    vudpeer::SignOnServer signOn;
    vudpeer::StoragePeer peer;
    std::shared_ptr<vudpeer::PeerTxnState> txn;
    vudpeer::LogonServer logon{signOn};
    // True only when the peer, the stored password and the options were all set up. Test bodies
    // check it before anything else.
    bool started = false;
    std::string trace;
    std::vector<std::string> args;
    std::vector<char *> argv;
};

// The directory belongs to the parent process, so the trace can still be read after the child has
// ended. Only the PasswordCommand inside it lives in the child.
class PasswordCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, because mkdtemp replaces the X's in place.
        char tmpl[] = "/tmp/vudpasswdXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        root = tmpl;
    }
    void TearDown() override { fs::remove_all(root); }

    std::string readTrace() const {
        std::ifstream in(root + "/trace.out");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string root;
};

// The first "secret" answers the plain prompt. The command then takes "secret" as the current
// password, refuses Fresh9 with fresh8, and accepts Fresh9 with fresh9. The peer ends up with
// FRESH9 after exactly one update.
TEST_F(PasswordCommandTest, ChangesThePasswordTypedAtTheTerminal) {
    const std::string r = root;
    PtyRun run = onPty(
        [r] {
            PasswordCommand c(r);
            if (!c.started)
                _exit(CANNOT_RUN + 1);
            // An earlier plain password prompt of the process does not count as
            // a change.
            char name[] = "NODEA", typed[65] = "";
            loginStruct_t prompt{};
            prompt.slot[0].text = name;
            prompt.slot[1].text = typed;
            prompt.slot[2].u16 = sizeof typed;
            int promptRc = gsLoginCallback(LOGIN_REQ_PASSWORD, &prompt);
            int rc = QvcMigPasswd(nullptr);
            std::string out = std::to_string(promptRc) + "|" + std::to_string(rc) + "|" +
                              c.logon.account("NODEA").password + "|" +
                              std::to_string(c.verbs(vudpeer::kVerUpd));
            // Called only after the peer's state has been put into the result.
            smPostProc();
            return out;
        },
        {{"secret"}, {"secret"}, {"Fresh9"}, {"fresh8"}, {"Fresh9"}, {"fresh9"}});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    EXPECT_EQ("0|0|FRESH9|1", run.result) << run.screen << readTrace();
    EXPECT_EQ(1, count(run.screen, "QRM1311E")) << run.screen;
    EXPECT_FALSE(run.echoedSecret) << run.screen;
    // No password reached the trace.
    std::string trace = readTrace();
    // Looks for the new password both upper-cased and as typed, since either form would give it
    // away.
    EXPECT_EQ(std::string::npos, trace.find("FRESH9")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("Fresh9")) << trace;
    EXPECT_EQ(std::string::npos, trace.find("SECRET")) << trace;
    // A missing trace file reads as an empty string, which would satisfy the checks above without
    // proving anything. This one shows that there was a trace to search.
    EXPECT_NE(std::string::npos, trace.find("QvcMigPasswd")) << "the trace was written";
}

// Here the new password is read by hsmReadNewPassword rather than by a plain prompt, and that does
// count. The command still returns 0, but it reports QRM1313I, sends no update and leaves the
// peer's password as it was.
TEST_F(PasswordCommandTest, AfterANewPasswordAtSignOnNothingIsChangedAgain) {
    const std::string r = root;
    PtyRun run = onPty(
        [r] {
            PasswordCommand c(r);
            if (!c.started)
                _exit(CANNOT_RUN + 1);
            char fresh[65] = "";
            int typed = hsmReadNewPassword(11345, fresh, sizeof fresh);
            int rc = QvcMigPasswd(nullptr);
            std::string out = std::to_string(typed) + "|" + std::to_string(rc) + "|" +
                              c.logon.account("NODEA").password + "|" +
                              std::to_string(c.verbs(vudpeer::kVerUpd));
            smPostProc();
            return out;
        },
        {{"again1"}, {"again1"}});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    EXPECT_EQ("0|0|secret|0", run.result) << run.screen;
    EXPECT_EQ(1, count(run.screen, "QRM1313I")) << run.screen;
}

TEST_F(PasswordCommandTest, HelpAndPasswordsOnTheCommandLine) {
    const std::string r = root;
    PtyRun run = onPty(
        [r] {
            PasswordCommand c(r);
            if (!c.started)
                _exit(CANNOT_RUN + 1);
            HSMGlobalCB *cb = HSMGlobalCB::GetHsmCB();
            cb->help = 1;
            int help = QvcMigPasswd(nullptr);
            // Cleared so that the next call is decided by its operands and not by the help flag.
            cb->help = 0;
            // Passwords given as operands are refused and forgotten.
            static char oldPw[] = "secret", newPw[] = "Leaked1";
            // The operands must be writable, because the command wipes them: the seven characters
            // of "Leaked1" are expected to have length 0 afterwards.
            static char *operands[] = {oldPw, newPw};
            cb->operands = operands;
            cb->operandCount = 2;
            int refused = QvcMigPasswd(nullptr);
            cb->operands = nullptr;
            cb->operandCount = 0;
            std::string out = std::to_string(help) + "|" + std::to_string(refused) + "|" +
                              std::to_string(strlen(newPw)) + "|" +
                              c.logon.account("NODEA").password + "|" +
                              std::to_string(c.peer.sessionsAccepted());
            smPostProc();
            return out;
        },
        {});
    SKIP_WITHOUT_PTY(run);
    ASSERT_EQ(0, run.code) << run.screen;
    // Help returns 0 and the refused operands 1. The final 0 shows that neither call opened a
    // session with the peer.
    EXPECT_EQ("0|1|0|secret|0", run.result) << run.screen;
    EXPECT_EQ(1, count(run.screen, "QRM9113I")) << run.screen;
    EXPECT_EQ(1, count(run.screen, "QRM9114E")) << run.screen;
}

} // namespace
