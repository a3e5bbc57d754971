// Shared part of the tests of the trusted agent: each test runs again in a
// private mount namespace (testing/isolate) with empty file systems over the
// installation directory and the password directory, installs the build
// there (`cmake --install`: vudpux root's with the set-user-id bit, the
// message catalogue), writes the system options file and stores the node's
// password as root.  The outer run makes an ordinary user with useradd for
// the test and removes it afterwards.  AgentProcess starts the installed
// agent with an argument vector and its two pipes, as that user or as root.
#pragma once

#include "testing/build_paths.h"
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/core_init.h"
#include "testing/peer/peer_cipher.h"
#include "session/password_file.h"
#include "session/trusted_agent_client.h"
#include "testing/isolate_dirs.h"
#include "testing/isolated_rerun.h"
#include "testing/scoped_env.h"
#include "testing/test_user.h"

namespace tatest {

using vudpeer::Bytes;

constexpr const char INSTALL_DIR[] = "/opt/velmar/zim/client/ba/bin";
constexpr const char AGENT[] = "/opt/velmar/zim/client/ba/bin/vudpux";
constexpr const char PSWD_DIR[] = "/etc/pelk";
constexpr const char PSWD_FILE[] = "/etc/pelk/ZIM.PWD";
constexpr const char SERVER[] = "TESTSRV";
constexpr const char NODE[] = "NODE1";
constexpr const char NODE_PASSWORD[] = "SECRET9";
constexpr const char REPOSITORY[] = "/opt/velmar/zim/client/ba/bin/vudclientV3.cat";

constexpr const char INNER_ENV[] = "VUD_TA_INNER";
constexpr const char USER_ENV[] = "VUD_TA_USER";

inline bool inNamespace() {
    const char *v = getenv(INNER_ENV);
    return v != nullptr && v[0] == '1';
}

inline std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void writeFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    chmod(path.c_str(), mode);
}

// The 22 arguments as the client sends them for request; the four pipe
// positions are filled in by AgentProcess::start.
inline std::vector<std::string> agentArgs(char request) {
    std::vector<std::string> a(TA_ARG_COUNT);
    a[puxProgramPath] = AGENT;
    a[puxDebugStop] = "0";
    a[puxAlertString] = TA_ALERT_STRING;
    a[puxPswdFileName] = PSWD_FILE;
    a[puxLang] = REPOSITORY;
    a[puxErrorLog] = "/tmp/vuderror.log";
    a[puxDsDir] = INSTALL_DIR;
    a[puxRequest] = std::string(1, request);
    a[puxSessID] = NODE;
    a[puxServerName] = SERVER;
    a[puxPasswordFile] = PSWD_FILE;
    a[puxPasswordDir] = std::string(PSWD_DIR) + "/";
    a[puxBuildDate] = taBuildStamp();
    a[puxBuildTime] = taBuildStamp();
    a[puxCliType] = std::string(1, '\x01');
    a[puxTraceTrusted] = "0";
    a[puxClusterEnabled] = "0";
    a[puxCryptoType] = "1";
    return a;
}

// One run of the installed agent.
class AgentProcess {
public:
    ~AgentProcess() {
        if (pid_ > 0 && exit_ == NOT_WAITED) {
            kill(pid_, SIGKILL);
            wait();
        }
        for (int fd : {toAgent_, fromAgent_, errors_})
            if (fd >= 0)
                close(fd);
    }

    // Starts args (the pipe positions filled in unless keepPipes) as the
    // user (uid 0: as root), with env added to the caller's environment.
    void start(std::vector<std::string> args, uid_t uid, gid_t gid, bool keepPipes = false,
               const std::vector<std::pair<std::string, std::string>> &env = {}) {
        int req[2], rep[2], err[2];
        ASSERT_EQ(0, pipe2(req, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(rep, O_CLOEXEC));
        ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
        fcntl(req[0], F_SETFD, 0);
        fcntl(rep[1], F_SETFD, 0);
        if (!keepPipes && args.size() > puxPipe3) {
            args[puxPipe0] = std::to_string(req[0]);
            args[puxPipe1] = std::to_string(req[1]);
            args[puxPipe2] = std::to_string(rep[0]);
            args[puxPipe3] = std::to_string(rep[1]);
        }
        for (const auto &[position, value] : afterPipes)
            args[position] = value;
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            for (const auto &[name, value] : env)
                setenv(name.c_str(), value.c_str(), 1);
            if (uid != 0 && !vudtest::becomeUser(uid, gid))
                _exit(126);
            execv(AGENT, argv.data());
            _exit(127);
        }
        close(req[0]);
        close(rep[1]);
        close(err[1]);
        toAgent_ = req[1];
        fromAgent_ = rep[0];
        errors_ = err[0];
    }

    // Arguments put in after the pipe positions were filled in.
    std::vector<std::pair<unsigned, std::string>> afterPipes;

    bool send(const Bytes &bytes) {
        return write(toAgent_, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    }
    bool sendU32(uint32_t v) { return write(toAgent_, &v, 4) == 4; }
    void closeRequest() {
        close(toAgent_);
        toAgent_ = -1;
    }
    // Up to n bytes of the reply, until the pipe ends or ms pass.
    Bytes read(size_t n, int ms = 10000) {
        Bytes got;
        while (got.size() < n) {
            struct pollfd p = {fromAgent_, POLLIN, 0};
            if (poll(&p, 1, ms) != 1)
                break;
            uint8_t buf[512];
            ssize_t r = ::read(fromAgent_, buf, std::min(sizeof buf, n - got.size()));
            if (r <= 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    }
    Bytes readRest() { return read(1 << 20); }
    uint32_t readU32() {
        Bytes b = read(4);
        uint32_t v = 0;
        if (b.size() == 4)
            memcpy(&v, b.data(), 4);
        return b.size() == 4 ? v : 0xFFFFFFFF;
    }
    // The first line of standard error, waiting up to ms.
    std::string errorLine(int ms = 10000) {
        std::string line;
        while (line.empty() || line.back() != '\n') {
            struct pollfd p = {errors_, POLLIN, 0};
            char c;
            if (poll(&p, 1, ms) != 1 || ::read(errors_, &c, 1) != 1)
                break;
            line += c;
        }
        return line;
    }
    // Whether the agent still runs; an agent found ended keeps its code
    // for wait().
    bool running() {
        if (exit_ != NOT_WAITED)
            return false;
        int status = 0;
        pid_t got = waitpid(pid_, &status, WNOHANG);
        if (got == 0)
            return true;
        if (got == pid_)
            exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        else
            exit_ = -1;
        return false;
    }
    void stop() {
        kill(pid_, SIGKILL);
        wait();
    }
    // The exit code (the low 8 bits), or 1000 + the signal that ended it.
    int wait() {
        if (exit_ != NOT_WAITED)
            return exit_;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return exit_ = -1;
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
        return exit_;
    }
    // Everything written to standard error, once the agent has ended.
    std::string errors() {
        wait();
        std::string text;
        char buf[512];
        ssize_t r;
        while ((r = ::read(errors_, buf, sizeof buf)) > 0)
            text.append(buf, size_t(r));
        return text;
    }

private:
    static constexpr int NOT_WAITED = -2;
    pid_t pid_ = -1;
    int toAgent_ = -1, fromAgent_ = -1, errors_ = -1;
    int exit_ = NOT_WAITED;
};

// The fixture.  Outside the namespace SetUp does nothing and the body's
// RUN_IN_AGENT_NAMESPACE() runs the test again inside it; inside, SetUp has
// installed the agent, written the system options and stored the password.
class InstalledAgent : public ::testing::Test {
protected:
    void SetUp() override {
        if (!inNamespace())
            return;
        // Never install outside the namespace's own file systems.
        struct statfs fs;
        ASSERT_EQ(0, statfs(INSTALL_DIR, &fs));
        ASSERT_EQ(TMPFS_MAGIC, fs.f_type) << INSTALL_DIR << " is not the namespace's tmpfs";
        ASSERT_EQ(0, statfs(PSWD_DIR, &fs));
        ASSERT_EQ(TMPFS_MAGIC, fs.f_type) << PSWD_DIR << " is not the namespace's tmpfs";
        struct statvfs vfs;
        ASSERT_EQ(0, statvfs(INSTALL_DIR, &vfs));
        ASSERT_EQ(0u, vfs.f_flag & ST_NOSUID) << INSTALL_DIR << " is mounted nosuid";
        // Staged under DESTDIR (the installation also writes units, links and
        // a library outside the installation directory, which must not reach
        // the machine), then the installation directory copied as it is.
        char stage[] = "/tmp/vud_ta_stage_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(stage));
        int installed;
        {
            vudtest::ScopedEnv destdir("DESTDIR", stage);
            installed = vudtest::installBuildTree("/opt/velmar/zim/client/ba");
        }
        std::string staged = std::string(stage) + INSTALL_DIR + "/.";
        int copied = installed == 0 ? vudtest::runProgram({"cp", "-a", staged, INSTALL_DIR}) : -1;
        vudtest::runProgram({"rm", "-rf", stage});
        ASSERT_EQ(0, installed) << "cmake --install " << vudtest::buildDir();
        ASSERT_EQ(0, copied) << "the staged installation directory cannot be copied";
        ASSERT_TRUE(vudtest::userIds(getenv(USER_ENV), &uid, &gid));
        dsCoreInit(nullptr, 1);
        writeSystemOptions("");
        storeNodePassword(NODE_PASSWORD);
    }

    // Outside the namespace: runs this test again inside it, as root with a
    // user of its own.
    void runInNamespace() {
        if (geteuid() != 0)
            GTEST_SKIP() << "the trusted agent's tests need root (useradd, set-user-id, namespaces)";
        if (prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1)
            GTEST_SKIP() << "this process may not gain privileges: set-user-id programs cannot work";
        vudtest::TestUser user("vudta");
        if (!user.ok())
            GTEST_SKIP() << user.why();
        const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(t->test_suite_name()) + "." + t->name();
        std::vector<std::string> dirs = {INSTALL_DIR, PSWD_DIR};
        vudtest::MadeDirs made(dirs); // removed again by the last test that uses them
        int rc = vudtest::runIsolatedShowing(dirs, {{INNER_ENV, "1"}, {USER_ENV, user.name()}}, name);
        if (rc == 125)
            GTEST_SKIP() << "no private mount namespace can be made here";
        EXPECT_EQ(0, rc) << "the test failed inside its namespace (output above)";
    }

    // vud.sys of the installation: the stanza of SERVER with extra lines;
    // with nameUser, GROUPS names the test user's own group (nobody but
    // root may act for a node whose options name no one).
    void writeSystemOptions(const std::string &extra, bool nameUser = true) {
        std::string who;
        if (nameUser)
            who = std::string("   GROUPS ") + getenv(USER_ENV) + "\n";
        std::string text = std::string("SERVERNAME ") + SERVER + "\n" +
                           "   COMMMETHOD TCPIP\n"
                           "   TCPSERVERADDRESS 127.0.0.1\n"
                           "   TCPPORT 1500\n"
                           "   NODENAME " + NODE + "\n" +
                           "   PASSWORDACCESS GENERATE\n" + "   PASSWORDDIR " + PSWD_DIR +
                           "/\n" + who + extra;
        writeFile(std::string(INSTALL_DIR) + "/vud.sys", text);
    }

    static pswdFileInfo fileInfo(std::string &path) {
        pswdFileInfo info{};
        path = PSWD_FILE;
        info.path = path.data();
        return info;
    }
    void storeNodePassword(const char *pswd, const char *node = NODE) {
        std::string path;
        pswdFileInfo info = fileInfo(path);
        ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, node, SERVER,
                                   PSWD_DIR, INSTALL_DIR, nullptr, PSWD_FILE));
    }
    // The node's stored password as root reads it; empty when none.
    static std::string storedPassword(const char *node = NODE) {
        std::string path;
        pswdFileInfo info = fileInfo(path);
        char pswd[PSWD_BUFFER_SIZE] = {};
        char n[PSWD_BUFFER_SIZE];
        snprintf(n, sizeof n, "%s", node);
        if (dsGetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, pswd, n, SERVER, PSWD_DIR,
                          INSTALL_DIR, nullptr, PSWD_FILE, 0) != 0)
            return "";
        return pswd;
    }

    uid_t uid = 0;
    gid_t gid = 0;
};

#define RUN_IN_AGENT_NAMESPACE()                                                                   \
    do {                                                                                           \
        if (!inNamespace()) {                                                                      \
            runInNamespace();                                                                      \
            return;                                                                                \
        }                                                                                          \
    } while (0)

} // namespace tatest
