// Test support for the console functions: a message catalogue of the
// product's messages and a few test messages in a private directory; a
// forked child whose standard input, output and error are files; and a
// forked child that runs on a pseudo-terminal as its controlling terminal,
// driven from the master side.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <set>
#include <pty.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "foundation/global_rc.h"
#include "messages/messages.h"
#include "testing/gencat.h"

inline std::string slurpFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A private directory, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/vud_console_XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty())
            std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return path + "/" + name; }
    std::string path;
};

// The product catalogue's source without the messages that lines define
// anew (a line "number text" replaces the product's message number).
inline std::string productWithout(const std::string &lines) {
    std::set<std::string> replaced;
    std::istringstream extra(lines);
    for (std::string line; std::getline(extra, line);)
        if (!line.empty() && isdigit(static_cast<unsigned char>(line[0])))
            replaced.insert(line.substr(0, line.find(' ')));
    std::istringstream product(
        slurpFile(vudtest::sourceDir() + "/messages/catalog/vudclient.msg"));
    std::string kept;
    for (std::string line; std::getline(product, line);)
        if (replaced.count(line.substr(0, line.find(' '))) == 0)
            kept += line + "\n";
    return kept;
}

// The product catalogue plus extra gencat lines (which may replace product
// messages), compiled into dir/EN_US/vudclientV3.cat and opened as the
// message catalogue.  Messages
// go to standard output through the default output callback.
class ConsoleCatalogue : public ::testing::Test {
protected:
    // gencat lines added after the product's messages.
    virtual std::string extraMessages() const { return ""; }

    void SetUp() override {
        ASSERT_FALSE(dir.path.empty());
        setenv("LANG", "C", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        unsetenv("NLSPATH");
        GlobalRC::Instance()->clearAllRC();
        std::string sub = dir.file("EN_US");
        std::filesystem::create_directory(sub);
        std::string src = sub + "/vudclientV3.cat.msg";
        std::ofstream(src) << productWithout(extraMessages()) << extraMessages();
        std::string out = sub + "/vudclientV3.cat";
        ASSERT_NO_FATAL_FAILURE(vudtest::gencat(out, src));
        ASSERT_NE(newNlsGlobalObject(nullptr, 1), nullptr);
        nlsReturnInfo_t info;
        ASSERT_EQ(nlinit("AMENG", 10, dir.path.c_str(), ctCLSpaceMGT, 1, 1, 1, &info, nullptr), 0);
    }
    void TearDown() override {
        nlterm();
        destroyNlsGlobalObject();
        GlobalRC::Instance()->clearAllRC();
    }

    TempDir dir;
};

// What a child left behind: the text its function returned, what it wrote
// to standard output and standard error, and how it ended.
struct ChildRun {
    std::string result;
    std::string out;
    std::string err;
    int exitCode = -1; // -1 when it did not exit normally
};

// Runs fn in a forked child whose standard input reads input and whose
// standard output and error go to files.  A child that hangs is ended after
// ten seconds.
inline ChildRun runChild(const std::string &input, const std::function<std::string()> &fn) {
    TempDir tmp;
    ChildRun run;
    std::ofstream(tmp.file("in"), std::ios::binary) << input;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(tmp.file("in").c_str(), O_RDONLY);
        int out = open(tmp.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(tmp.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || err < 0)
            _exit(120);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        clearerr(stdin);
        alarm(10);
        std::string result = fn();
        fflush(nullptr);
        std::ofstream(tmp.file("result"), std::ios::binary) << result;
        _exit(0);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    run.result = slurpFile(tmp.file("result"));
    run.out = slurpFile(tmp.file("out"));
    run.err = slurpFile(tmp.file("err"));
    return run;
}

// One step of the master side of a pseudo-terminal.
struct PtyStep {
    enum Kind {
        WAIT_ECHO_OFF, // until the terminal's echo is switched off
        WRITE,         // the text, as if typed
        PAUSE,         // a short pause (text unused)
        RELEASE,       // lets a child waiting in waitForRelease go on
    } kind;
    std::string text;
};

struct PtyRun {
    std::string result;
    std::string screen;     // everything the child wrote to the terminal
    bool stepsDone = false; // every step could be carried out
    int exitCode = -1;
};

// In the child of runOnPty: the end of the release pipe.
inline int ptyReleaseFd = -1;

// In the child of runOnPty: waits until the parent carries out a RELEASE step.
inline void waitForRelease() {
    char byte;
    while (read(ptyReleaseFd, &byte, 1) < 0 && errno == EINTR) {
    }
}

// Reads what is waiting on the master side into screen; false once the
// child's side is closed.
inline bool drainMaster(int master, std::string *screen, int timeoutMs) {
    struct pollfd p = {master, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return true;
    char buffer[1024];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n <= 0)
        return false;
    screen->append(buffer, static_cast<size_t>(n));
    return true;
}

// Runs fn in a child whose controlling terminal, standard input, output and
// error are a new pseudo-terminal of the given size, so that "/dev/tty" is
// that terminal; the steps drive the master side.
inline PtyRun runOnPty(const std::vector<PtyStep> &steps, const std::function<std::string()> &fn,
                       unsigned short rows = 24, unsigned short columns = 80) {
    PtyRun run;
    int resultPipe[2];
    int releasePipe[2];
    if (pipe(resultPipe) != 0)
        return run;
    if (pipe(releasePipe) != 0) {
        close(resultPipe[0]);
        close(resultPipe[1]);
        return run;
    }
    fflush(nullptr);
    struct winsize size = {};
    size.ws_row = rows;
    size.ws_col = columns;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid == 0) {
        close(resultPipe[0]);
        close(releasePipe[1]);
        ptyReleaseFd = releasePipe[0];
        alarm(10);
        std::string result = fn();
        fflush(nullptr);
        const char *p = result.data();
        size_t left = result.size();
        while (left > 0) {
            ssize_t n = write(resultPipe[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(resultPipe[1]);
    close(releasePipe[0]);
    if (pid < 0) {
        close(resultPipe[0]);
        close(releasePipe[1]);
        return run;
    }

    using Clock = std::chrono::steady_clock;
    bool open = true;
    run.stepsDone = true;
    for (const PtyStep &step : steps) {
        if (step.kind == PtyStep::WAIT_ECHO_OFF) {
            auto until = Clock::now() + std::chrono::seconds(5);
            bool off = false;
            while (!off && open && Clock::now() < until) {
                struct termios mode;
                if (tcgetattr(master, &mode) == 0 && (mode.c_lflag & ECHO) == 0)
                    off = true;
                else
                    open = drainMaster(master, &run.screen, 5);
            }
            if (!off) {
                run.stepsDone = false;
                break;
            }
        } else if (step.kind == PtyStep::WRITE) {
            if (write(master, step.text.data(), step.text.size()) !=
                static_cast<ssize_t>(step.text.size())) {
                run.stepsDone = false;
                break;
            }
        } else if (step.kind == PtyStep::RELEASE) {
            if (write(releasePipe[1], "g", 1) != 1) {
                run.stepsDone = false;
                break;
            }
        } else {
            auto until = Clock::now() + std::chrono::milliseconds(100);
            while (open && Clock::now() < until)
                open = drainMaster(master, &run.screen, 10);
        }
    }
    close(releasePipe[1]);
    auto until = Clock::now() + std::chrono::seconds(10);
    while (open && Clock::now() < until)
        open = drainMaster(master, &run.screen, 50);
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.exitCode = WEXITSTATUS(status);
    close(master);
    char buffer[4096];
    ssize_t n;
    while ((n = read(resultPipe[0], buffer, sizeof buffer)) > 0)
        run.result.append(buffer, static_cast<size_t>(n));
    close(resultPipe[0]);
    return run;
}
