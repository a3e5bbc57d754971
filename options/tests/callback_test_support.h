// Support of the acceptor tests: a private directory, the messages shown and
// the trace written while a test runs, calling a row's acceptor as the
// pipeline does, and a list as a vector.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/global_rc.h"
#include "messages/display_formats.h"
#include "messages/message_catalogue.h"
#include "messages/messages.h"
#include "messages/trace.h"
#include "options/tests/option_test_support.h"

namespace cbtest {

// The texts of a list, in order.
inline std::vector<std::string> names(const DomainEntryList *list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->name != nullptr ? list->name : "<null>");
    return out;
}

// A new private directory under /tmp; removed by removeTree.
inline std::string makeTempDir(const char *tag) {
    std::string pattern = std::string("/tmp/") + tag + "_XXXXXX";
    char *made = mkdtemp(pattern.data());
    return made != nullptr ? std::string(made) : std::string();
}

inline void removeTree(const std::string &dir) {
    if (!dir.empty())
        std::system(("rm -rf '" + dir + "'").c_str());
}

inline std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Messages shown through the message object while a capture is active.
inline std::vector<std::string> &shownMessages() {
    static std::vector<std::string> shown;
    return shown;
}
template <int N> int keepMessage(const char *text) {
    shownMessages().push_back(text);
    return 0;
}

// The message catalogue of the build, with every message shown kept in
// shownMessages(); ended (and the return code cleared) by the destructor.
class MessageCapture {
public:
    MessageCapture() {
        shownMessages().clear();
        setenv("LANG", "C", 1);
        unsetenv("NLSPATH");
        static nlsOutFunc keep[NLS_OUT_FUNCS] = {keepMessage<0>, keepMessage<1>, keepMessage<2>,
                                                 keepMessage<3>, keepMessage<4>, keepMessage<5>,
                                                 keepMessage<6>, keepMessage<7>, keepMessage<8>};
        ok_ = newNlsGlobalObject(keep, 1) != nullptr;
        nlsReturnInfo_t info;
        ok_ = ok_ && nlinit("AMENG", 10, vudtest::buildPath("/messages/catalog").c_str(), ctCLSpaceMGT, 1, 1, 1,
                            &info, nullptr) == 0;
    }
    ~MessageCapture() {
        nlterm();
        destroyNlsGlobalObject();
        GlobalRC::Instance()->clearAllRC();
    }
    bool ok() const { return ok_; }
    // All shown texts as one.
    std::string all() const {
        std::string out;
        for (const std::string &s : shownMessages())
            out += s;
        return out;
    }

private:
    bool ok_ = false;
};

// A trace object writing to a file of dir with the given classes; text()
// ends it and gives what was written.
class TraceCapture {
public:
    TraceCapture(const std::string &dir, const char *classes) : file_(dir + "/trace.out") {
        ok_ = new_TraceObject(ctCLSpaceMGT, 0, nullptr) == 0 && trBegin(file_.c_str(), 0) == 0;
        trEnable(classes, 1);
    }
    ~TraceCapture() { stop(); }
    bool ok() const { return ok_; }
    std::string text() {
        stop();
        return readFile(file_);
    }

private:
    void stop() {
        if (!stopped_) {
            trReset(1);
            delete_TraceObject();
            stopped_ = true;
        }
    }
    std::string file_;
    bool ok_ = false;
    bool stopped_ = false;
};

// Calls the acceptor of keyword's row as the pipeline does: the value as a
// writable copy (null for nullptr), the keyword in a 1280-byte work buffer.
inline int callRow(clientOptions &o, const char *keyword, const char *value, int apply,
                   uint16_t source) {
    int id = o.optGetOptionId(keyword);
    if (id < 0)
        id = -id;
    const optionEntry *row = o.optGetOptEntry(static_cast<uint16_t>(id));
    if (row == nullptr || row->callback == nullptr)
        return -1;
    std::string copy = value != nullptr ? value : "";
    char work[1280];
    snprintf(work, sizeof work, "%s", keyword);
    return row->callback(&o, value != nullptr ? copy.data() : nullptr, work, 0, row, apply, source);
}

// ---- Checks in a child process ----------------------------------------------

// What the child gets of its own: a private mount namespace (it may mount
// over /etc), and a private process namespace (no process of the machine is
// seen, so no automount daemon either).
enum { OWN_MOUNTS = 1, OWN_PROCESSES = 2 };

// Exit code of a child that cannot make its namespaces here.
constexpr int SKIP_CODE = 77;

[[noreturn]] inline void skipChild(const char *what) {
    fprintf(stderr, "skipped: %s: %s\n", what, strerror(errno));
    fflush(nullptr);
    _exit(SKIP_CODE);
}

template <class F> [[noreturn]] void runChildBody(F &body) {
    alarm(20);
    body();
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
}

inline int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a forked child with the namespaces asked for; its exit code.
template <class F> int childStatus(int flags, F body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid != 0)
        return pid == -1 ? 126 : waitChild(pid);
    if (flags != 0) {
        int what = CLONE_NEWNS | ((flags & OWN_PROCESSES) ? CLONE_NEWPID : 0);
        if (unshare(what) != 0)
            skipChild("unshare");
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            skipChild("private mounts");
    }
    if (!(flags & OWN_PROCESSES))
        runChildBody(body);
    // The first process of the new process namespace only waits; the body
    // runs in the second, with /proc showing the namespace.
    pid_t first = fork();
    if (first == 0) {
        if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            skipChild("mount /proc");
        pid_t worker = fork();
        if (worker == 0)
            runChildBody(body);
        _exit(worker == -1 ? 126 : waitChild(worker));
    }
    _exit(first == -1 ? 126 : waitChild(first));
}

#define CB_RUN_IN_CHILD(flags, ...)                                                                \
    do {                                                                                           \
        int childRc_ = cbtest::childStatus((flags), __VA_ARGS__);                                  \
        if (childRc_ == cbtest::SKIP_CODE)                                                         \
            GTEST_SKIP() << "no private namespaces here (see the child's output)";                 \
        ASSERT_EQ(0, childRc_) << "the check in the child process failed";                         \
    } while (0)

// In a child with its own mounts: an empty tmpfs over /etc holding mtab.
inline void privateMountTable(const std::string &mtab) {
    if (mount("cbtestetc", "/etc", "tmpfs", 0, "mode=0755") != 0)
        skipChild("tmpfs over /etc");
    std::ofstream("/etc/mtab") << mtab;
}

// Starts a process whose command name is name (it ends with the child's
// process namespace).
inline pid_t startProcessNamed(const char *name) {
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_NAME, name);
        for (;;)
            pause();
    }
    std::string comm = "/proc/" + std::to_string(pid) + "/comm";
    for (int i = 0; i < 200 && readFile(comm) != std::string(name) + "\n"; ++i)
        usleep(5000);
    return pid;
}

// A fixture for tests that change the display formats, which are
// process-wide: every test leaves them as it found them.
class FormatsKeptFixture : public OptionFixture {
protected:
    void SetUp() override {
        savedDate = date_fmt;
        savedTime = time_fmt;
        savedNumber = number_fmt;
    }
    void TearDown() override {
        setDateFmt(static_cast<int>(savedDate));
        setTimeFmt(static_cast<int>(savedTime));
        setNumberFmt(static_cast<int>(savedNumber));
    }
    uint32_t savedDate = 0, savedTime = 0, savedNumber = 0;
};

} // namespace cbtest
