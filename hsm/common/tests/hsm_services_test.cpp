// The space-management services the base layers call: mprintf and its size
// limit, the installed check (in a private mount namespace over the
// installation tree), and the login callback's password prompt with scripted
// input, without a terminal, and on a real pseudo-terminal (no echo, the
// buffer limit, an interrupt while reading).
#include "testing/build_paths.h"
#include "testing/sanitizers.h"
#include "hsm/common/hsm_services.h"

#include "foundation/global_rc.h"
#include "foundation/guarded_memory.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "messages/trace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// Child processes

constexpr int CANNOT_RUN = 125;

// Runs body in a child process; returns its exit code (-1 when it did not
// exit) and what it wrote to the pipe handed to it.
struct ChildResult {
    int code;
    std::string output;
};

ChildResult runChild(const std::function<int(int out)> &body) {
    int fds[2];
    if (pipe(fds) != 0)
        return {-1, ""};
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int code = body(fds[1]);
        fflush(nullptr);
        _exit(code);
    }
    close(fds[1]);
    std::string output;
    char buffer[512];
    ssize_t got;
    while ((got = read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(got));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

void writeAll(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// ---------------------------------------------------------------------------
// mprintf

TEST(Mprintf, FormatsIntoANewText) {
    char *text = mprintf("%s-%d-%c", "abc", 42, 'z');
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("abc-42-z", text);
    VUD_FREE(text);

    // The longest text allowed.
    std::string longest(MPRINTF_BUFFER_SIZE - 2, 'x');
    text = mprintf("%s", longest.c_str());
    ASSERT_NE(nullptr, text);
    EXPECT_EQ(longest, text);
    VUD_FREE(text);
}

TEST(MprintfDeathTest, ATextAtTheLimitEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string atLimit(MPRINTF_BUFFER_SIZE - 1, 'y');
    EXPECT_EXIT(mprintf("%s", atLimit.c_str()), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(mprintf("%s%s", atLimit.c_str(), "more"), ::testing::KilledBySignal(SIGABRT), "");
}

// ---------------------------------------------------------------------------
// Installed check

// The case a re-run of the test under testing/isolate works on: "1" or "0"
// for the recall daemon, then the file-system name (empty for none).
const char *const childCase = "VUD_INSTALLED_CHECK_CASE";

// Runs this test again under testing/isolate, with an empty tmpfs over the
// installation tree, for one case.  The child's exit code is 10 + the result
// of the check; CANNOT_RUN when no private mount namespace can be made.
int installedInIsolation(bool withDaemon, const char *fsName) {
    ChildResult r = runChild([&](int) -> int {
        std::string isolate = vudtest::sourceDir() + "/testing/isolate";
        char exe[4096];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        if (n <= 0)
            return 1;
        exe[n] = '\0';
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string filter =
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
        setenv(childCase, (std::string(withDaemon ? "1" : "0") + (fsName ? fsName : "")).c_str(),
               1);
        execl(isolate.c_str(), isolate.c_str(), "/opt/velmar", "--", exe, filter.c_str(),
              static_cast<char *>(nullptr));
        return 127;
    });
    return r.code;
}

// The isolated child's half: set up the tree for its case and check.
[[noreturn]] void installedCheckChild(const char *work) {
    if (work[0] == '1') {
        std::filesystem::path daemon = TARNWELL_RECALL_DAEMON;
        std::filesystem::create_directories(daemon.parent_path());
        std::ofstream(daemon) << "#!/bin/sh\n";
    }
    const char *name = work[1] ? work + 1 : nullptr;
    int rc = vudTarnwellIsInstalled(name);
    fflush(nullptr);
    _exit(10 + rc);
}

TEST(InstalledCheck, FollowsTheRecallDaemonProgram) {
    if (const char *work = getenv(childCase))
        installedCheckChild(work);
    struct {
        bool daemon;
        const char *fsName;
        int result;
    } cases[] = {
        {false, nullptr, -1},
        {false, "/tmp", -1},
        {true, nullptr, 0},
        // A file system that space management does not manage.
        {true, "/tmp", -1},
    };
    for (auto c : cases) {
        int code = installedInIsolation(c.daemon, c.fsName);
        if (code == CANNOT_RUN)
            GTEST_SKIP() << "no private mount namespace for the installation tree here";
        EXPECT_EQ(10 + c.result, code)
            << "daemon " << c.daemon << ", file system " << (c.fsName ? c.fsName : "(none)");
    }
}

// ---------------------------------------------------------------------------
// Login callback

class LoginCallback : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
        nlsReturnInfo_t info;
        ASSERT_EQ(0, nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                            &info, nullptr));
        savedFlag = TEST_ENABLESCRIPTINPUT;
    }
    void TearDown() override {
        TEST_ENABLESCRIPTINPUT = savedFlag;
        nlterm();
        destroyNlsGlobalObject();
        GlobalRC::Instance()->clearAllRC();
    }

    // A kind-3 record for name with a buffer of size bytes.
    loginStruct_t passwordRecord(const char *name, uint16_t size) {
        password.assign(size, '#');
        userName = name;
        loginStruct_t login{};
        login.slot[0].text = userName.data();
        login.slot[1].text = password.data();
        login.slot[2].u16 = size;
        login.slot[3].u32 = 0x1234;
        login.slot[5].i32 = 1;
        return login;
    }

    TestFlag savedFlag{};
    std::string userName;
    std::string password;
};

TEST_F(LoginCallback, AdministrativeAndReportKindsFillNothing) {
    for (uint16_t kind : {LOGIN_REQ_NODE_ADMIN, LOGIN_REQ_ADMIN, LOGIN_REQ_AS_NODE}) {
        loginStruct_t login = passwordRecord("admin", 16);
        EXPECT_EQ(0, gsLoginCallback(kind, &login)) << kind;
        EXPECT_EQ(std::string(16, '#'), password) << kind;
    }
}

// In a child: standard input and standard error from and to pipes, scripted
// input on; reports rc, then the buffer, then what went to standard error.
ChildResult scripted(LoginCallback *, loginStruct_t login, const std::string &typed) {
    return runChild([&](int out) -> int {
        int in[2], err[2];
        if (pipe(in) != 0 || pipe(err) != 0)
            return 1;
        writeAll(in[1], typed);
        close(in[1]);
        dup2(in[0], STDIN_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(err[1]);
        TEST_ENABLESCRIPTINPUT.set = 1;
        int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &login);
        fflush(stderr);
        close(STDERR_FILENO);
        std::string shown;
        char buffer[512];
        ssize_t got;
        while ((got = read(err[0], buffer, sizeof buffer)) > 0)
            shown.append(buffer, static_cast<size_t>(got));
        writeAll(out, std::to_string(rc) + "|" + login.slot[1].text + "|" + shown);
        return 0;
    });
}

TEST_F(LoginCallback, ScriptedInputGivesTheUpperCasedPassword) {
    ChildResult r = scripted(this, passwordRecord("alice", 64), "Secret7\n");
    ASSERT_EQ(0, r.code);
    EXPECT_EQ(0u, r.output.find("0|SECRET7|")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("'alice'")) << "the prompt names the user";

    r = scripted(this, passwordRecord("alice", 64), "\n");
    ASSERT_EQ(0, r.code);
    EXPECT_EQ(0u, r.output.find("137||")) << "an empty password: " << r.output;
}

TEST_F(LoginCallback, WithoutATerminalNothingIsAskedOrShown) {
    ChildResult r = runChild([&](int out) -> int {
        TEST_ENABLESCRIPTINPUT.set = 0;
        setsid(); // no controlling terminal at all
        int err[2];
        if (pipe(err) != 0)
            return 1;
        dup2(err[1], STDERR_FILENO);
        close(err[1]);
        loginStruct_t login = passwordRecord("bob", 8);
        int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &login);
        close(STDERR_FILENO);
        char buffer[64];
        ssize_t got = read(err[0], buffer, sizeof buffer);
        writeAll(out, std::to_string(rc) + "|" + password + "|" + std::to_string(got));
        return 0;
    });
    ASSERT_EQ(0, r.code);
    EXPECT_EQ("137|########|0", r.output);
}

// A pseudo-terminal that becomes the controlling terminal and the standard
// streams of a child, which runs body; the parent types input once the
// terminal's echo is off (so a wrong echo would show), optionally sends
// SIGINT instead, and collects what the terminal showed.
struct PtyRun {
    ChildResult child;
    std::string screen;
    bool sawEchoOff = false;
    bool reported = true; // false: no report within the time allowed, the child killed
};

// How long the child has for its report once the input (or the interrupt) is
// given.
constexpr int REPORT_WAIT_MS = 30 * 1000;

PtyRun onPty(const std::function<std::string()> &body, const std::string &typed,
             bool interrupt = false) {
    PtyRun run;
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        run.child.code = CANNOT_RUN;
        return run;
    }
    std::string slave = ptsname(master);
    int fds[2];
    if (pipe(fds) != 0) {
        close(master);
        run.child.code = -1;
        return run;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(master);
        close(fds[0]);
        setsid();
        int tty = open(slave.c_str(), O_RDWR); // becomes the controlling terminal
        if (tty < 0)
            _exit(CANNOT_RUN);
        dup2(tty, STDIN_FILENO);
        dup2(tty, STDOUT_FILENO);
        dup2(tty, STDERR_FILENO);
        if (tty > STDERR_FILENO)
            close(tty);
        std::string result = body();
        fflush(nullptr);
        writeAll(fds[1], result);
        close(fds[1]);
        // Stay until the parent has read the screen.
        char c;
        (void)!read(STDIN_FILENO, &c, 1);
        _exit(0);
    }
    close(fds[1]);

    // Wait (at most 5 s) until the child has switched the echo off.
    for (int i = 0; i < 500; ++i) {
        struct termios t;
        if (tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) {
            run.sawEchoOff = true;
            break;
        }
        usleep(10000);
    }
    if (run.sawEchoOff) {
        if (interrupt)
            kill(pid, SIGINT);
        else
            writeAll(master, typed);
    }
    // The child's report ends its part; a child still reading after the
    // time allowed is ended, so that a reader that misses the input or the
    // interrupt fails the test instead of holding it up.
    char buffer[512];
    ssize_t got;
    for (;;) {
        struct pollfd report = {fds[0], POLLIN, 0};
        int ready = poll(&report, 1, REPORT_WAIT_MS);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            run.reported = false;
            kill(pid, SIGKILL);
            break;
        }
        got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.child.output.append(buffer, static_cast<size_t>(got));
    }
    close(fds[0]);
    // What the terminal showed so far.
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0 && (p.revents & POLLIN)) {
        got = read(master, buffer, sizeof buffer);
        if (got <= 0)
            break;
        run.screen.append(buffer, static_cast<size_t>(got));
    }
    writeAll(master, "\n");
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    run.child.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

bool echoIsOn() {
    struct termios t;
    return tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

TEST_F(LoginCallback, OnATerminalThePasswordIsReadWithoutEchoAndCut) {
    TEST_ENABLESCRIPTINPUT.set = 0;
    std::string typed(70, 'q');
    typed[0] = 'A';
    PtyRun run = onPty(
        [&] {
            loginStruct_t login = passwordRecord("carol", 64);
            int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &login);
            return std::to_string(rc) + "|" + login.slot[1].text + "|" +
                   (echoIsOn() ? "echo" : "no echo");
        },
        typed + "\n");
    if (run.child.code == CANNOT_RUN)
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(run.sawEchoOff) << "the echo was never switched off; screen: " << run.screen;
    ASSERT_TRUE(run.reported) << "still reading after the password was typed";
    ASSERT_EQ(0, run.child.code);
    // The first 63 characters, upper-cased; the rest was read away.
    EXPECT_EQ("0|A" + std::string(62, 'Q') + "|echo", run.child.output);
    EXPECT_NE(std::string::npos, run.screen.find("'carol'")) << run.screen;
    EXPECT_EQ(std::string::npos, run.screen.find("qqqq")) << "the password was echoed";
}

// The child's own SIGINT handler, which must see the interrupt after the
// reader has restored it.
volatile sig_atomic_t ownInterrupts = 0;
void countInterrupt(int) {
    ownInterrupts = ownInterrupts + 1;
}

TEST_F(LoginCallback, AnInterruptEndsTheReadingAndIsRaisedAgainAfterTheRestore) {
    // The thread sanitizer defers a signal sent from outside until the thread
    // enters a function it intercepts; the terminal is read inside the C
    // library (fgetc), so the interrupted read returns before the reader's
    // handler has run, and the reader reads on as after any other signal.
    if (vudtest::kThreadSanitizer)
        GTEST_SKIP() << "the thread sanitizer runs a handler of a signal from another "
                        "process only after the interrupted read, not before its return";
    TEST_ENABLESCRIPTINPUT.set = 0;
    PtyRun run = onPty(
        [&] {
            struct sigaction own {};
            own.sa_handler = countInterrupt;
            sigemptyset(&own.sa_mask);
            sigaction(SIGINT, &own, nullptr);
            loginStruct_t login = passwordRecord("dave", 32);
            int rc = gsLoginCallback(LOGIN_REQ_PASSWORD, &login);
            return std::to_string(rc) + "|" + std::to_string(ownInterrupts) + "|" +
                   (echoIsOn() ? "echo" : "no echo");
        },
        "", true);
    if (run.child.code == CANNOT_RUN)
        GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_TRUE(run.sawEchoOff);
    ASSERT_TRUE(run.reported) << "the interrupt did not end the reading";
    ASSERT_EQ(0, run.child.code);
    // Nothing typed: an empty password; the program's handler saw one SIGINT.
    EXPECT_EQ("137|1|echo", run.child.output);
}

} // namespace
