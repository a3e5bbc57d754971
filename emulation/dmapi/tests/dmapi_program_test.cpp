// The broker program as an administrator meets it: its configuration file
// and nothing else, errors that stop it with a message naming what is
// wrong, one broker per node, a log of its start and stop, test hooks only
// for a test build, and a client that says where it looked for it.
#include "emulation/dmapi/tests/dmapi_fixture.h"

#include <sys/wait.h>
#include "testing/build_paths.h"

using namespace dmtest;

namespace {

const std::string kBroker = vudtest::buildPath("/emulation/dmapi/broker/vuddmapid");

struct Ran {
    int code = -1;
    std::string out;
};

// Runs a shell command line; its exit code and its output (both streams).
Ran shell(const std::string &cmd) {
    Ran r;
    // Outside a journal the broker logs to standard error as well.
    FILE *p = popen(("{ unset JOURNAL_STREAM; " + cmd + "; } 2>&1").c_str(), "r");
    if (!p)
        return r;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, p)) > 0)
        r.out.append(b, n);
    int st = pclose(p);
    r.code = WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    return r;
}

class BrokerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "the broker runs as root";
        base = makeTempDir("prog");
        ASSERT_FALSE(base.empty());
        conf = base + "/dmapi.conf";
        sock = base + "/run/broker.sock";
    }
    void TearDown() override {
        if (base.empty())
            return;
        std::string cmd = "rm -rf '" + base + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    // A broker in the background; its pid once its socket answers.
    pid_t startBroker(const std::string &args) {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            std::string cmd = std::string("unset JOURNAL_STREAM; exec '") + kBroker + "' " + args;
            execl("/bin/sh", "sh", "-c", cmd.c_str(), (char *)nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; i++) {
            if (access(sock.c_str(), F_OK) == 0)
                return pid;
            usleep(10000);
        }
        return pid;
    }
    int stop(pid_t pid) {
        kill(pid, SIGTERM);
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
    }
    std::string base, conf, sock;
};

TEST_F(BrokerProgram, ConfigurationErrorsStopItWithTheirCause) {
    struct Case {
        const char *what;
        std::string text; // empty: no file at all
        const char *says;
    } cases[] = {
        {"no configuration file", "", "cannot read the configuration"},
        {"a malformed line", "socket " + sock + "\nmanaged\n", "line 2: not understood"},
        {"a managed path that does not exist",
         "socket " + sock + "\nmanaged " + base + "/nothere\n", "does not exist"},
    };
    for (const Case &c : cases) {
        unlink(conf.c_str());
        if (!c.text.empty())
            writeFile(conf, c.text);
        Ran r = shell(std::string("timeout 10 '") + kBroker + "' --config '" + conf + "'");
        EXPECT_EQ(r.code, 1) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.what << ": " << r.out;
    }
    // A managed directory that is not mounted yet is reported; the broker
    // waits for its mount.
    writeFile(conf, "socket " + sock + "\nmanaged " + base + "\n");
    Ran waits = shell(std::string("timeout 2 '") + kBroker + "' --config '" + conf + "'");
    EXPECT_EQ(waits.code, 124) << "it runs on: " << waits.out;
    EXPECT_NE(waits.out.find(base + " is not a mounted file system"), std::string::npos) << waits.out;
    // Without --config a program reads /etc/vuddmapi.conf whatever its
    // environment says: the test switches are for test builds.
    writeFile(conf, "socket " + sock + "\n");
    Ran r = shell(std::string("VUD_DMAPI_CONFIG='") + conf + "' VUD_DMAPI_SOCKET='" + sock +
                  "' timeout 10 '" + kBroker + "' & sleep 1; kill $! 2>/dev/null; wait $!");
    EXPECT_EQ(r.out.find(conf), std::string::npos) << "the environment was taken: " << r.out;
    if (access("/etc/vuddmapi.conf", F_OK) != 0) {
        EXPECT_EQ(r.code, 1) << r.out;
        EXPECT_NE(r.out.find("/etc/vuddmapi.conf"), std::string::npos) << r.out;
    }
}

// The socket's directory: a missing one is made root's alone; an existing
// one keeps its mode, and one that others may write to (a /tmp) is refused.
TEST_F(BrokerProgram, TheSocketDirectoryIsNeverChanged) {
    std::string run = base + "/run";
    struct Case {
        mode_t mode; // 0: missing
        bool served;
        mode_t after;
    } cases[] = {{0, true, 0700}, {0755, true, 0755}, {0711, true, 0711},
                 {01777, false, 01777}, {0775, false, 0775}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        ASSERT_EQ(std::system(("rm -rf '" + run + "'").c_str()), 0);
        if (c.mode != 0) {
            ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
            ASSERT_EQ(chmod(run.c_str(), c.mode), 0);
        }
        writeFile(conf, "socket " + sock + "\n");
        if (c.served) {
            pid_t pid = startBroker("--config '" + conf + "'");
            EXPECT_EQ(access(sock.c_str(), F_OK), 0);
            stop(pid);
        } else {
            Ran r = shell(std::string("timeout 10 '") + kBroker + "' --config '" + conf + "'");
            EXPECT_EQ(r.code, 1) << r.out;
            EXPECT_NE(r.out.find(run), std::string::npos) << r.out;
        }
        struct stat st;
        ASSERT_EQ(stat(run.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
    }
}

// The broker that is installed takes no test switch: neither the hooks'
// requests nor a crash point; the test broker takes both.
TEST_F(BrokerProgram, TheShippedBrokerTakesNoTestSwitch) {
    const std::string shipped = vudtest::buildPath("/programs/vuddmapid");
    ASSERT_EQ(access(shipped.c_str(), X_OK), 0) << shipped;
    writeFile(conf, "socket " + sock + "\n");
    for (const char *sw : {"--test-hooks", "--crash-at answered"}) {
        Ran r = shell("timeout 10 '" + shipped + "' --config '" + conf + "' " + sw);
        EXPECT_EQ(r.code, 2) << sw << ": " << r.out;
        EXPECT_NE(r.out.find("usage: vuddmapid"), std::string::npos) << r.out;
        EXPECT_NE(access(sock.c_str(), F_OK), 0) << sw << ": the broker served";
    }
    pid_t pid = startBroker("--config '" + conf + "' --test-hooks");
    EXPECT_EQ(access(sock.c_str(), F_OK), 0);
    EXPECT_EQ(stop(pid), 0);
}

TEST_F(BrokerProgram, LogsItsLifeRefusesASecondStartAndServesNoHooks) {
    // A trailing comment is a comment.
    writeFile(conf, "socket " + sock + "   # the test's socket\nrrwait_ms 500 # capped\n");
    std::string log = base + "/broker.log";
    pid_t pid = startBroker("--config '" + conf + "' >'" + log + "' 2>&1");
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << readFile(log);
    Ran second = shell(std::string("timeout 10 '") + kBroker + "' --config '" + conf + "'");
    EXPECT_EQ(second.code, 1) << second.out;
    EXPECT_NE(second.out.find("another broker runs"), std::string::npos) << second.out;

    // A broker started without --test-hooks refuses the hooks' requests;
    // the calls of the layer work.
    setenv("VUD_DMAPI_CONFIG", conf.c_str(), 1);
    setenv("VUD_DMAPI_BROKER", "/bin/false", 1);
    dmemu_set_mode(DMEMU_BROKER);
    EXPECT_EQ(dmemu_crash(), -1);
    EXPECT_EQ(errno, EPERM);
    dm_sessid_t sid = 0;
    EXPECT_EQ(dm_create_session(0, const_cast<char *>("prog1"), &sid), 0) << strerror(errno);
    EXPECT_EQ(dm_destroy_session(sid), 0);
    dmemu_set_mode(DMEMU_INPROCESS);

    EXPECT_EQ(stop(pid), 0);
    std::string text = readFile(log);
    EXPECT_NE(text.find("starting: configuration " + conf), std::string::npos) << text;
    EXPECT_NE(text.find("stopped"), std::string::npos) << text;

    // With no broker and none to start, a client says where it looked.
    int rc = -1;
    std::string err;
    {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t c = fork();
        if (c == 0) {
            dup2(p[1], 2);
            dmemu_set_mode(DMEMU_BROKER);
            dm_sessid_t s;
            _exit(dm_create_session(0, const_cast<char *>("x"), &s) == 0 ? 0 : errno);
        }
        close(p[1]);
        char b[4096];
        ssize_t n;
        while ((n = read(p[0], b, sizeof b)) > 0)
            err.append(b, static_cast<size_t>(n));
        close(p[0]);
        int st;
        waitpid(c, &st, 0);
        rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    EXPECT_EQ(rc, EIO);
    EXPECT_NE(err.find(sock), std::string::npos) << err;
    EXPECT_NE(err.find(conf), std::string::npos) << err;
    unsetenv("VUD_DMAPI_CONFIG");
    unsetenv("VUD_DMAPI_BROKER");
}

TEST_F(BrokerProgram, ATmpfsIsRefusedAndWithNothingElseTheBrokerStops) {
    // isolate makes the directory a tmpfs in a private mount namespace.
    std::string fs = base + "/tmpfs";
    writeFile(conf, "socket " + sock + "\nmanaged " + fs + "\n");
    Ran r = shell("'" + vudtest::sourcePath("/testing/isolate") + "' '" + fs + "' -- timeout 10 '" + kBroker +
                  "' --config '" + conf + "'");
    if (r.code == 125)
        GTEST_SKIP() << "no private mount namespace: " << r.out;
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find(fs + " cannot be marked for pre-content events"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("none of the managed file systems"), std::string::npos) << r.out;
}

} // namespace
