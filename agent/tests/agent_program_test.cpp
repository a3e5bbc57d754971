// The built agent as a child process, each test run again in private mount
// and process namespaces (tmpfs over /etc/pelk/Tarnwell and /run) with its
// own installation directory (catalogue, client options, password file, TLS
// certificate and key) and a DMAPI broker of the build: the exits of
// start-up, the pid lock, TLS and the plain-HTTP form, sessions and their
// idle expiry through a Python client and curl, and the node login through
// the generated client stubs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/brivane_connection.h"
#include "agent/brivane_factory.h"
#include "agent/brivane_main.h"
#include "agent/brivane_version.h"
#include "session/password_file.h"
#include "testing/brivane_login.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/kernel_rerun.h"
#include "testing/node_password.h"
#include "testing/node_rerun.h"
#include "testing/scoped_env.h"
#include "testing/test_user.h"
#include "transforms/crypto.h"

namespace {

constexpr char kInner[] = "BRIVANE_AGENT_INNER";
const char kPidFile[] = "/etc/pelk/Tarnwell/brivane.pid";

std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (!b)
            return;
        base = b;
        cfg = base + "/cfg";
        namespace fs = std::filesystem;
        fs::create_directories(cfg + "/EN_US");
        fs::create_directories("/etc/pelk/Tarnwell/config");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      cfg + "/EN_US/vudclientV3.cat", fs::copy_options::overwrite_existing);
        std::ofstream(cfg + "/vud.sys")
            << "MIGRATESERVER SRV1\nSERVERNAME SRV1\n   COMMMETHOD TCPIP\n"
               "   TCPSERVERADDRESS 127.0.0.1\n   TCPPORT 1500\n   NODENAME NODEA\n"
               "   PASSWORDDIR "
            << cfg << "\n";
        std::ofstream(cfg + "/vud.opt") << "";
        std::string pswd = cfg + "/ZIM.PWD";
        ASSERT_EQ(0, vudtest::writeNodePassword(pswd));
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          cfg + "/brivane.key' -out '" + cfg + "/brivane.crt' >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        chmod((cfg + "/brivane.key").c_str(), 0600);
        port = freePort();
        writeOptions("");
        mkdir("/run/vuddmapi", 0700);
        std::ofstream(base + "/dmapi.conf") << "socket /run/vuddmapi/broker.sock\n";
        broker.start({vudtest::buildPath("/emulation/dmapi/broker/vuddmapid"), "--config",
                      base + "/dmapi.conf"});
        for (int i = 0; i < 300 && access("/run/vuddmapi/broker.sock", F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(0, access("/run/vuddmapi/broker.sock", F_OK)) << "the broker did not start";
    }

    void TearDown() override {
        agent.kill9();
        if (broker.pid > 0 && broker.status < 0) {
            kill(broker.pid, SIGTERM);
            broker.waitMs(3000);
        }
    }

    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "brivane", std::string("AgentProgram.") + test);
        return true;
    }

    // The option file with extra elements inside Options (the trace part
    // keeps the agent in the foreground).
    void writeOptions(const std::string &extra, const std::string &traceing = "") {
        std::ofstream(cfg + "/brivane.opt", std::ios::trunc)
            << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<BRIVANE><Options>"
            << "<PortNumber>" << port << "</PortNumber><AgentTimeOut>200</AgentTimeOut>" << extra
            << "<Traceing><NoDetach>true</NoDetach>" << traceing
            << "</Traceing></Options></BRIVANE>\n";
    }

    std::vector<std::string> agentArgv(const std::string &program = "") {
        return {"env",
                "VUD_DIR=" + cfg,
                "VUD_CONFIG=" + cfg + "/vud.opt",
                "VUD_LOG=" + cfg,
                "LANG=C",
                program.empty() ? vudtest::buildPath("/programs/brivane") : program};
    }

    // Starts the agent and waits until it serves; false when it ended.
    bool startAgent(vudtest::KernelChild &child) {
        child.start(agentArgv());
        for (int i = 0; i < 1000; i++) {
            if (child.ended())
                return false;
            if (child.text.find("serving on port") != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

    std::string client(const std::string &scenario) {
        std::string out;
        int rc =
            vudtest::runCaptured({"python3", vudtest::sourcePath("/agent/tests/vhsm_client.py"),
                                  std::to_string(port), cfg + "/brivane.crt", scenario},
                                 &out);
        agent.drain(0);
        EXPECT_EQ(0, rc) << out << "\nagent: " << agent.text;
        return out;
    }

    // A scenario of the hostile client (agent/tests/vhsm_attacks.py).
    std::string attack(const std::string &scenario, const std::vector<std::string> &args = {}) {
        std::vector<std::string> argv = {"python3",
                                         vudtest::sourcePath("/agent/tests/vhsm_attacks.py"),
                                         std::to_string(port), cfg + "/brivane.crt", scenario};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = vudtest::runCaptured(argv, &out);
        agent.drain(0);
        EXPECT_EQ(0, rc) << out << "\nagent: " << agent.text;
        return out;
    }

    std::string base, cfg;
    int port = 0;
    vudtest::KernelChild broker, agent;
};

TEST_F(AgentProgram, StartUpExits) {
    if (outer("StartUpExits"))
        return;
    std::string out;
    // Not root: before the option file is looked at.
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string &a : agentArgv())
        argv.push_back(a);
    EXPECT_EQ(1, vudtest::runCaptured(argv, &out));
    EXPECT_EQ("Only root can use this program!\n", out);

    struct Case {
        const char *name;
        std::string file; // empty: no option file
        const char *text;
    } cases[] = {
        {"no file", "", "Could not open file"},
        {"not XML", "<BRIVANE><Options>", "brivane.opt"},
        {"flag no",
         "<?xml version=\"1.0\"?><BRIVANE><Options><NoDetach>no</NoDetach></Options></BRIVANE>",
         "NoDetach must be true, false, 1 or 0, not \"no\""},
        {"empty flag", "<?xml version=\"1.0\"?><BRIVANE><EnableDistributedMigrate/></BRIVANE>",
         "EnableDistributedMigrate must be"},
    };
    for (const Case &c : cases) {
        unlink((cfg + "/brivane.opt").c_str());
        if (!c.file.empty())
            std::ofstream(cfg + "/brivane.opt") << c.file;
        EXPECT_EQ(1, vudtest::runCaptured(agentArgv(), &out)) << c.name << ": " << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.name << ": " << out;
        EXPECT_NE(0, access(kPidFile, F_OK)) << c.name;
    }

    // A key file others may read is refused.
    writeOptions("");
    chmod((cfg + "/brivane.key").c_str(), 0640);
    EXPECT_EQ(1, vudtest::runCaptured(agentArgv(), &out)) << out;
    EXPECT_NE(out.find("must be owned by root with mode 0600"), std::string::npos) << out;
    chmod((cfg + "/brivane.key").c_str(), 0600);

    // The port held by another: the bind message, 1, no pid file left.
    int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(held, 1));
    EXPECT_EQ(1, vudtest::runCaptured(agentArgv(), &out)) << out;
    EXPECT_NE(out.find("Failed to bind brivane to port " + std::to_string(port) + "!\n"),
              std::string::npos)
        << out;
    EXPECT_NE(0, access(kPidFile, F_OK));
    close(held);
}

TEST_F(AgentProgram, PidLockAndShutdown) {
    if (outer("PidLockAndShutdown"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string pid = readFile(kPidFile);
    EXPECT_EQ(std::to_string(agent.pid) + "\n", pid);
    // A second agent ends at the lock, before the bind; the first's lock stays.
    std::string out;
    EXPECT_EQ(255, vudtest::runCaptured(agentArgv(), &out)) << out;
    EXPECT_EQ(out.find("Failed to bind"), std::string::npos) << out;
    EXPECT_EQ(pid, readFile(kPidFile));
    // The agent serves TLS on every address.
    std::string tcp = readFile("/proc/net/tcp");
    char local[32];
    snprintf(local, sizeof local, "00000000:%04X", port);
    EXPECT_NE(tcp.find(local), std::string::npos) << tcp;
    // SIGTERM: 0 and the pid file gone, also with a request in progress.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a));
    usleep(100000);
    kill(agent.pid, SIGTERM);
    ASSERT_TRUE(agent.waitMs(5000)) << agent.text;
    EXPECT_EQ(0, agent.code()) << agent.text;
    EXPECT_NE(0, access(kPidFile, F_OK));
    close(fd);
}

TEST_F(AgentProgram, SessionsOverTls) {
    if (outer("SessionsOverTls"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string out = client("open");
    EXPECT_NE(out.find("response: OpenSessionResponse 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("keys differ: True random: True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("transaction: 0 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("open 1234: 0|2001|Header is worng!|cBrivaneFactory::CreateSession()\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("open 0: 0|2001|Header is worng!|"), std::string::npos) << out;
    EXPECT_NE(out.find("close: 57005 0 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("close again: 0|2001|Unknown Session!|cBrivaneFactory::CloseSession()\n"),
              std::string::npos)
        << out;

    out = client("beforelogin");
    const char *auth = "0|2005|Authentication Failure|cBrivaneSession::operator()\n";
    for (const char *op : {"new-HsmSystem", "HsmSystem-getMfsVector", "GetAgentInfo", "PingSession",
                           "HsmFileSystem-getFsStatistics"})
        EXPECT_NE(out.find(std::string(op) + ": " + auth), std::string::npos) << op << "\n" << out;
    EXPECT_NE(out.find("no header: 0|2000|Header is missing!|cBrivaneFactory::HandleHeader()\n"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "both values: 0|2001|Error in Transaction handling!|cBrivaneSession::operator()\n"),
        std::string::npos)
        << out;
    EXPECT_NE(
        out.find(
            "part2 first: 0|2005|Authentication Failure|cBrivaneFactory::DoAuthenticationPart2\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("long name: 0|2005|Nodename is longer than 64 charakter!|"
                       "cBrivaneFactory::CheckNodeNameAndGetPassword()\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("64 bytes: 0|2005|Nodename has no right to use HSM!|"
                       "cBrivaneFactory::CheckNodeNameAndGetPassword()\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("unknown: 0|2001|Unknown Session!|cBrivaneFactory::CheckSession()\n"),
              std::string::npos)
        << out;

    // curl over TLS, and a plain request that the TLS port does not answer.
    std::string body = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                       "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:vhsm=\"urn:vhsm\"><SOAP-ENV:Header><vhsm:SessionKey>57005</"
                       "vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:OpenSession/>"
                       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::string url = "https://localhost:" + std::to_string(port) + "/";
    EXPECT_EQ(0, vudtest::runCaptured({"curl", "-sS", "--cacert", cfg + "/brivane.crt", "-H",
                                       "Content-Type: text/xml", "-d", body, url},
                                      &out))
        << out;
    EXPECT_NE(out.find("OpenSessionResponse"), std::string::npos) << out;
    EXPECT_NE(out.find("<vhsm:SessionKey>"), std::string::npos) << out;
    EXPECT_NE(0, vudtest::runCaptured({"curl", "-sS", "-m", "5", "-d", body,
                                       "http://127.0.0.1:" + std::to_string(port) + "/"},
                                      &out))
        << out;
}

// TLS 1.2 only with an ephemeral key exchange and an AEAD cipher: neither
// a static RSA key exchange nor a CBC suite is agreed to.
TEST_F(AgentProgram, TlsTakesOnlyEphemeralKeysAndAead) {
    if (outer("TlsTakesOnlyEphemeralKeysAndAead"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    struct Case {
        const char *suite;
        bool agreed;
    } cases[] = {
        {"AES128-GCM-SHA256", false},        {"AES256-SHA", false},
        {"AES128-SHA256", false},            {"ECDHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES256-SHA384", false},  {"DHE-RSA-AES128-SHA", false},
        {"ECDHE-RSA-AES128-GCM-SHA256", true}, {"ECDHE-RSA-CHACHA20-POLY1305", true},
    };
    std::string connect = "127.0.0.1:" + std::to_string(port);
    for (const Case &c : cases) {
        std::string out;
        int rc = vudtest::runCaptured({"sh", "-c",
                                       "openssl s_client -connect " + connect +
                                           " -tls1_2 -cipher '" + c.suite +
                                           ":@SECLEVEL=0' </dev/null 2>&1"},
                                      &out);
        if (c.agreed) {
            EXPECT_EQ(0, rc) << c.suite << ": " << out;
            EXPECT_NE(out.find(std::string("Cipher is ") + c.suite), std::string::npos)
                << c.suite << ": " << out;
        } else {
            EXPECT_NE(0, rc) << c.suite << " was agreed to: " << out;
        }
    }
    std::string out;
    EXPECT_EQ(0, vudtest::runCaptured({"sh", "-c",
                                       "openssl s_client -connect " + connect +
                                           " -tls1_3 </dev/null 2>&1"},
                                      &out))
        << out;
}

TEST_F(AgentProgram, IdleSessionsExpire) {
    if (outer("IdleSessionsExpire"))
        return;
    writeOptions("<SessionTimeOut>2</SessionTimeOut>");
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string out = client("expire");
    EXPECT_NE(out.find("b at 1s: 0|2005|Authentication Failure|"), std::string::npos) << out;
    EXPECT_NE(out.find("a at 3.5s: 0|2001|Unknown Session!|"), std::string::npos) << out;
    EXPECT_NE(out.find("b at 4.5s: 0|2001|Unknown Session!|"), std::string::npos) << out;
}

TEST_F(AgentProgram, PlainHttpOnLoopbackOnly) {
    if (outer("PlainHttpOnLoopbackOnly"))
        return;
    // No key file is needed then.
    unlink((cfg + "/brivane.key").c_str());
    // Without a cluster the agent serves without distributed migration; a
    // trace file without flags stays unwritten.
    writeOptions(
        "<PlainHttp>true</PlainHttp><EnableDistributedMigrate>true</EnableDistributedMigrate>",
        "<TraceFile>agent_trace</TraceFile>");
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string tcp = readFile("/proc/net/tcp");
    char local[32];
    snprintf(local, sizeof local, "0100007F:%04X", port);
    EXPECT_NE(tcp.find(local), std::string::npos) << tcp;
    snprintf(local, sizeof local, "00000000:%04X", port);
    EXPECT_EQ(tcp.find(local), std::string::npos) << tcp;
    std::string body = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                       "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:vhsm=\"urn:vhsm\"><SOAP-ENV:Header><vhsm:SessionKey>57005</"
                       "vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:OpenSession/>"
                       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::string out;
    EXPECT_EQ(0, vudtest::runCaptured(
                     {"curl", "-sS", "-d", body, "http://127.0.0.1:" + std::to_string(port) + "/"},
                     &out));
    size_t at = out.find("<vhsm:SessionKey>");
    ASSERT_NE(at, std::string::npos) << out;
    std::string key = out.substr(at + 17, out.find('<', at + 17) - at - 17);
    // The login is refused without TLS.
    std::string login =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:vhsm=\"urn:vhsm\"><SOAP-ENV:Header><vhsm:SessionKey>" +
        key +
        "</vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:DoAuthenticationPart1>"
        "<NodeName>NODEA</NodeName><Message>00000000000000000000000000000000</Message>"
        "</vhsm:DoAuthenticationPart1></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_EQ(0, vudtest::runCaptured(
                     {"curl", "-sS", "-d", login, "http://127.0.0.1:" + std::to_string(port) + "/"},
                     &out));
    EXPECT_NE(out.find("0|2005|Login needs a TLS connection!|cBrivaneFactory::CheckSession()"),
              std::string::npos)
        << out;
    EXPECT_NE(0, access((cfg + "/agent_trace").c_str(), F_OK));
}

TEST_F(AgentProgram, DetachesAsADaemon) {
    if (outer("DetachesAsADaemon"))
        return;
    // The daemon's console is this namespace's /dev/null.
    ASSERT_EQ(0, std::system("mount --bind /dev/null /dev/console"));
    std::ofstream(cfg + "/brivane.opt", std::ios::trunc)
        << "<?xml version=\"1.0\"?>\n<BRIVANE><Options><PortNumber>" << port
        << "</PortNumber><AgentTimeOut>200</AgentTimeOut></Options></BRIVANE>\n";
    std::string out;
    // The starting process ends with 0 once the daemon is on its own.
    EXPECT_EQ(0, vudtest::runCaptured(agentArgv(), &out)) << out;
    std::string pid;
    for (int i = 0; i < 500 && pid.empty(); i++) {
        pid = readFile(kPidFile);
        if (pid.empty())
            usleep(10000);
    }
    ASSERT_FALSE(pid.empty());
    int daemon = std::stoi(pid);
    std::string status = readFile("/proc/" + std::to_string(daemon) + "/status");
    EXPECT_NE(status.find("Umask:\t0022"), std::string::npos) << status;
    char cwd[4096] = {};
    ASSERT_GT(readlink(("/proc/" + std::to_string(daemon) + "/cwd").c_str(), cwd, sizeof cwd - 1),
              0);
    EXPECT_STREQ("/", cwd);
    out = client("open");
    EXPECT_NE(out.find("response: OpenSessionResponse 0"), std::string::npos) << out;
    kill(daemon, SIGTERM);
    // This process is the namespace's first: the daemon's reaper.
    int st = 0;
    EXPECT_EQ(daemon, waitpid(daemon, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_NE(0, access(kPidFile, F_OK));
}

// Idle connections to the agent's port (no TLS handshake).
std::vector<int> idleConnections(int port, int count) {
    std::vector<int> fds;
    for (int i = 0; i < count; i++) {
        // Not inherited by the clients the test starts.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

TEST_F(AgentProgram, WorkersCappedAndDescriptorsRunningOut) {
    if (outer("WorkersCappedAndDescriptorsRunningOut"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    // Connections of one address beyond its cap are closed at once; the
    // ones kept hold no worker, and a client of another address is served.
    std::vector<int> idle = idleConnections(port, BRIVANE_MAX_WORKERS);
    ASSERT_EQ(size_t(BRIVANE_MAX_WORKERS), idle.size());
    usleep(300000);
    int closed = 0;
    for (int fd : idle) {
        char c;
        if (recv(fd, &c, 1, MSG_DONTWAIT) == 0)
            ++closed;
    }
    EXPECT_EQ(BRIVANE_MAX_WORKERS - BRIVANE_MAX_PER_ADDRESS, closed);
    std::string out = attack("names", {"source=127.0.0.2"});
    EXPECT_NE(out.find("odd xsi: OpenSessionResponse"), std::string::npos) << out;
    for (int fd : idle)
        close(fd);
    kill(agent.pid, SIGTERM);
    ASSERT_TRUE(agent.waitMs(5000));

    // Out of descriptors: accept fails for a while, the agent waits and
    // goes on serving once connections have gone.
    std::vector<std::string> argv = {"prlimit", "--nofile=40:40"};
    for (const std::string &a : agentArgv())
        argv.push_back(a);
    vudtest::KernelChild limited;
    limited.start(argv);
    for (int i = 0; i < 1000 && limited.text.find("serving on port") == std::string::npos; i++) {
        ASSERT_FALSE(limited.ended()) << limited.text;
        usleep(10000);
    }
    idle = idleConnections(port, 60);
    usleep(500000);
    EXPECT_FALSE(limited.ended()) << limited.text;
    for (int fd : idle)
        close(fd);
    usleep(300000);
    out = client("open");
    EXPECT_NE(out.find("response: OpenSessionResponse 0"), std::string::npos) << out;
    EXPECT_FALSE(limited.ended()) << limited.text;
    kill(limited.pid, SIGTERM);
    ASSERT_TRUE(limited.waitMs(5000));
    EXPECT_EQ(0, limited.code()) << limited.text;
}

TEST_F(AgentProgram, InstalledAgentAndItsUnit) {
    if (outer("InstalledAgentAndItsUnit"))
        return;
    const std::string prefix = "/opt/velmar/zim/client/ba";
    std::string root = base + "/root", manifest = base + "/manifest";
    {
        vudtest::ScopedEnv destdir("DESTDIR", root.c_str());
        ASSERT_EQ(0, vudtest::installBuildTree(prefix, manifest));
    }
    std::string program = root + prefix + "/bin/brivane";
    struct stat st;
    ASSERT_EQ(0, stat(program.c_str(), &st));
    EXPECT_EQ(0755u, st.st_mode & 07777);
    EXPECT_EQ(0, access((root + prefix + "/bin/libMirelda.so").c_str(), F_OK));
    std::string unit = readFile(root + "/lib/systemd/system/brivane.service");
    for (const char *line : {"Type=forking\n", "PIDFile=/etc/pelk/Tarnwell/brivane.pid\n",
                             "ExecStart=/opt/velmar/zim/client/ba/bin/brivane\n",
                             "Environment=VUD_DIR=/opt/velmar/zim/client/ba/bin\n",
                             "NoNewPrivileges=yes\n", "ProtectSystem=full\n", "PrivateTmp=yes\n",
                             "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n", "UMask=0022\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;

    // The installed agent's exits.
    std::string out;
    std::vector<std::string> argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    for (const std::string &a : agentArgv(program))
        argv.push_back(a);
    EXPECT_EQ(1, vudtest::runCaptured(argv, &out));
    EXPECT_EQ("Only root can use this program!\n", out);
    rename((cfg + "/brivane.opt").c_str(), (cfg + "/brivane.keep").c_str());
    EXPECT_EQ(1, vudtest::runCaptured(agentArgv(program), &out)) << out;
    EXPECT_NE(out.find("Could not open file"), std::string::npos) << out;
    rename((cfg + "/brivane.keep").c_str(), (cfg + "/brivane.opt").c_str());
    agent.start(agentArgv(program));
    for (int i = 0; i < 1000 && agent.text.find("serving on port") == std::string::npos; i++) {
        ASSERT_FALSE(agent.ended()) << agent.text;
        usleep(10000);
    }
    EXPECT_EQ(std::to_string(agent.pid) + "\n", readFile(kPidFile));
    kill(agent.pid, SIGTERM);
    ASSERT_TRUE(agent.waitMs(5000)) << agent.text;
    EXPECT_EQ(0, agent.code()) << agent.text;
    EXPECT_NE(0, access(kPidFile, F_OK));

    // make uninstall takes the program and its unit away.
    {
        vudtest::ScopedEnv destdir("DESTDIR", root.c_str());
        ASSERT_EQ(0, vudtest::runProgram({"cmake", "-DMANIFEST=" + manifest, "-P",
                                          vudtest::buildPath("/vud_uninstall.cmake")}));
    }
    EXPECT_NE(0, access(program.c_str(), F_OK));
    EXPECT_NE(0, access((root + "/lib/systemd/system/brivane.service").c_str(), F_OK));
}

// --- the node login through the generated client ---------------------------

using LoginClient = vudtest::BrivaneLoginClient;

TEST_F(AgentProgram, NodeLogin) {
    if (outer("NodeLogin"))
        return;
    // A trace file without a slash goes to the installation directory.
    writeOptions("",
                 "<TraceFile>agent_trace</TraceFile><TraceFlags><Flag>COMM</Flag><Flag>SM</Flag>"
                 "<Flag>ENTER</Flag><Flag>EXIT</Flag><Flag>ERROR</Flag></TraceFlags>");
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    LoginClient c(port, cfg + "/brivane.crt");
    int64_t s = c.open();
    ASSERT_NE(0, s) << c.fault();

    // A wrong password: the client's token does not come back, step 2 fails.
    EXPECT_EQ(
        "(token differs) 0|2005|Authentication Failure|cBrivaneFactory::DoAuthenticationPart2",
        c.login(s, "NODEA", "WRONG"));
    // Failed logins of one address are taken only after a growing delay.
    usleep(300000);
    EXPECT_EQ(
        "0|2005|Nodename has no right to use HSM!|cBrivaneFactory::CheckNodeNameAndGetPassword()",
        c.login(s, "NODEB", "SECRET"));
    int result = -1;
    c.prepare(s);
    EXPECT_NE(SOAP_OK,
              vhsm::soap_call_vhsm__PingSession(c.soap, c.endpoint.c_str(), nullptr, result));

    // The name is compared case-blind, the password upper-cased.
    usleep(600000);
    EXPECT_EQ("", c.login(s, "nodea", "secret"));
    // The transaction pair: the client's number, the key the sum of the
    // number and the key the agent answered last.
    c.number = 10;
    c.key = 0;
    c.prepare(s);
    ASSERT_EQ(SOAP_OK,
              vhsm::soap_call_vhsm__PingSession(c.soap, c.endpoint.c_str(), nullptr, result))
        << c.fault();
    c.answered();
    EXPECT_EQ(10, c.number);
    EXPECT_EQ(10, c.key);
    c.number = 20;
    c.prepare(s);
    vhsm::vhsm__GetAgentInfoResponse info;
    ASSERT_EQ(SOAP_OK,
              vhsm::soap_call_vhsm__GetAgentInfo(c.soap, c.endpoint.c_str(), nullptr, info))
        << c.fault();
    c.answered();
    EXPECT_EQ(30, c.key);
    EXPECT_STREQ(BRIVANE_RELEASE_VERSION, info.response.agentVersion);
    EXPECT_EQ(3600, info.response.sessionTimeout);
    // A replayed request (an old key) is refused.
    c.key = 10;
    c.prepare(s);
    EXPECT_NE(SOAP_OK,
              vhsm::soap_call_vhsm__PingSession(c.soap, c.endpoint.c_str(), nullptr, result));
    EXPECT_EQ("0|2001|Error in Transaction handling!|cBrivaneSession::operator()", c.fault());
    // The GUI configuration is not kept; the session stays usable.
    c.number = 0;
    c.key = 30;
    c.prepare(s);
    char *doc = nullptr;
    EXPECT_NE(SOAP_OK,
              vhsm::soap_call_vhsm__LoadGUIconfiguration(c.soap, c.endpoint.c_str(), nullptr, doc));
    EXPECT_EQ("0|65535|NOT IMPLEMENTED YET!|vhsm__LoadGUIconfiguration", c.fault());
    // The fault carries the answered header as well.
    c.answered();
    EXPECT_EQ(30, c.key);
    c.number = 1;
    c.prepare(s);
    EXPECT_EQ(SOAP_OK,
              vhsm::soap_call_vhsm__PingSession(c.soap, c.endpoint.c_str(), nullptr, result))
        << c.fault();
    // Another session knows nothing of this one's login.
    LoginClient other(port, cfg + "/brivane.crt");
    int64_t s2 = other.open();
    other.prepare(s2);
    EXPECT_NE(SOAP_OK, vhsm::soap_call_vhsm__PingSession(other.soap, other.endpoint.c_str(),
                                                         nullptr, result));
    EXPECT_EQ("0|2005|Authentication Failure|cBrivaneSession::operator()", other.fault());

    std::string trace = readFile(cfg + "/agent_trace");
    EXPECT_NE(trace.find("Login of node \"NODEA\""), std::string::npos) << trace.substr(0, 2000);
    EXPECT_EQ(trace.find("SECRET"), std::string::npos);
    EXPECT_EQ(trace.find("WRONG"), std::string::npos);
}


// --- what a hostile client meets --------------------------------------------

// The lines of out that begin with prefix, one each.
std::string lineOf(const std::string &out, const std::string &prefix) {
    size_t at = out.find(prefix);
    if (at == std::string::npos)
        return "(no line " + prefix + ")";
    return out.substr(at, out.find('\n', at) - at);
}

TEST_F(AgentProgram, RequestsCutShortOrNotWellFormedAreAnsweredAtOnce) {
    if (outer("RequestsCutShortOrNotWellFormedAreAnsweredAtOnce"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string out = attack("framing");
    // A document cut short, unclosed or not well formed: the runtime's
    // fault at once, no session opened.
    for (const char *name : {"cut short: ", "unclosed: ", "chunked cut short: ",
                             "mismatched tags: "}) {
        std::string line = lineOf(out, name);
        EXPECT_EQ(0u, line.find(std::string(name) + "500 ")) << line;
        EXPECT_NE(line.find(" at once True"), std::string::npos) << line;
        EXPECT_EQ(line.find("OpenSessionResponse"), std::string::npos) << line;
        EXPECT_EQ(line.find("not XML"), std::string::npos) << line;
    }
    // A length that is not valid: 400 and the connection closed.
    for (const char *name : {"negative length", "length not a number", "length with sign"})
        EXPECT_NE(out.find(std::string(name) + ": 400 closed True at once True\n"),
                  std::string::npos)
            << name << "\n" << out;
    EXPECT_NE(out.find("two lengths: 400 closed True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("whole: 200 OpenSessionResponse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("chunked whole: 200 OpenSessionResponse\n"), std::string::npos) << out;

    // The namespace names of the answer are the canonical ones.
    out = attack("names");
    EXPECT_NE(out.find("odd xsi: OpenSessionResponse\n"), std::string::npos) << out;
    EXPECT_NE(out.find("old xsd echoed: False\n"), std::string::npos) << out;
    EXPECT_NE(out.find("soap 1.2: OpenSessionResponse ['http://www.w3.org/2003/05/soap-envelope']"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("odd envelope: 500 True\n"), std::string::npos) << out;

    // A body above 1 KiB, for which curl waits for "100 Continue".
    std::string body = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                       "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:vhsm=\"urn:vhsm\"><SOAP-ENV:Header><vhsm:SessionKey>57005</"
                       "vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:OpenSession><Pad>" +
                       std::string(4000, 'x') +
                       "</Pad></vhsm:OpenSession></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::string url = "https://localhost:" + std::to_string(port) + "/";
    EXPECT_EQ(0, vudtest::runCaptured({"curl", "-sS", "-m", "5", "-w", "\n%{time_total}",
                                       "--cacert", cfg + "/brivane.crt", "-H",
                                       "Content-Type: text/xml", "-d", body, url},
                                      &out))
        << out;
    EXPECT_NE(out.find("OpenSessionResponse"), std::string::npos) << out;
    EXPECT_LT(std::stod(out.substr(out.rfind('\n') + 1)), 0.9) << out;
    EXPECT_FALSE(agent.ended()) << agent.text;
}

// Documents that cost a parser dear, each within the body limit.  The
// runtime compares each attribute of an element with those before it, so
// an element with a hundred thousand attributes (or namespace
// declarations) kept a worker busy for minutes, and the workers' count of
// such requests (from four addresses within their caps) stopped the agent
// serving anyone: such an element is refused before a worker is taken.
// Nesting, entities and long names cost the runtime no more than their
// length; a plain request is served beside them.  A body of a million
// one-byte chunks was framed again from its start at every read, a minute
// of the connection's thread: it is now framed once, at once.
TEST_F(AgentProgram, CostlyDocumentsHoldNoWorker) {
    if (outer("CostlyDocumentsHoldNoWorker"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string addresses;
    for (int i = 2; i < 2 + BRIVANE_MAX_WORKERS / BRIVANE_MAX_PER_ADDRESS; i++)
        addresses += (addresses.empty() ? "" : ",") + ("127.0.0." + std::to_string(i));
    std::string out =
        attack("documents", {addresses, std::to_string(BRIVANE_MAX_PER_ADDRESS)});
    for (const char *line : {"deep nesting: 200 OpenSessionResponse in time True\n",
                             "entity expansion: 200 OpenSessionResponse in time True\n",
                             "nested namespaces: 200 OpenSessionResponse in time True\n",
                             "long name: 200 OpenSessionResponse in time True\n",
                             "attributes in quotes: 200 OpenSessionResponse in time True\n",
                             "chunks of a byte: 200 OpenSessionResponse in time True\n",
                             "beside costly documents: OpenSessionResponse at once True\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    for (const char *name :
         {"many attributes: ", "many namespaces: ", "attributes behind a comment: "}) {
        std::string line = lineOf(out, name);
        EXPECT_EQ(0u, line.find(std::string(name) + "400 ")) << line;
        EXPECT_NE(line.find(" in time True"), std::string::npos) << line;
    }
    // A document that ends inside elements the runtime passes over: its
    // fault at once (it answered nothing).
    std::string unclosed = lineOf(out, "deep nesting unclosed: ");
    EXPECT_EQ(0u, unclosed.find("deep nesting unclosed: 500 ")) << unclosed;
    EXPECT_NE(unclosed.find(" in time True"), std::string::npos) << unclosed;
    EXPECT_EQ(unclosed.find("not XML"), std::string::npos) << unclosed;
    EXPECT_FALSE(agent.ended()) << agent.text;
}

// Requests of the largest body held unfinished from twelve addresses, each
// within its cap: the 192 of them took 1.8 GB (each connection's buffer
// grown to 8 MiB).  What all connections being read hold is bounded, a
// read beyond it is answered 503, and the memory is given back.
TEST_F(AgentProgram, RequestsBeingReadHoldBoundedMemory) {
    if (outer("RequestsBeingReadHoldBoundedMemory"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string addresses;
    for (int i = 10; i < 22; i++)
        addresses += (addresses.empty() ? "" : ",") + ("127.0.0." + std::to_string(i));
    std::string out = attack("buffers", {addresses, std::to_string(BRIVANE_MAX_PER_ADDRESS)});
    EXPECT_NE(out.find("closed by the agent: True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("good client afterwards: OpenSessionResponse at once True\n"),
              std::string::npos)
        << out;
    std::ifstream statusFile("/proc/" + std::to_string(agent.pid) + "/status");
    std::string status((std::istreambuf_iterator<char>(statusFile)),
                       std::istreambuf_iterator<char>());
    size_t hwm = status.find("VmHWM:");
    ASSERT_NE(hwm, std::string::npos) << status;
    EXPECT_LT(std::stol(status.substr(hwm + 6)), 1024L * 1024) << status.substr(hwm, 30);
    EXPECT_FALSE(agent.ended()) << agent.text;
}

TEST_F(AgentProgram, SlowClientsHoldNoWorker) {
    if (outer("SlowClientsHoldNoWorker"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    // 200 connections that never finish sending, as many as the cap lets
    // each of other addresses keep: TCP only, TLS with half a head, and a
    // head with half its body.
    std::string addresses;
    for (int i = 2; i <= 2 + 200 / BRIVANE_MAX_PER_ADDRESS; i++)
        addresses += (addresses.empty() ? "" : ",") + ("127.0.0." + std::to_string(i));
    std::string out =
        attack("slow", {addresses, std::to_string(BRIVANE_MAX_PER_ADDRESS), "200"});
    EXPECT_NE(out.find("idle connections: 200\n"), std::string::npos) << out;
    EXPECT_NE(out.find("good client: OpenSessionResponse at once True\n"), std::string::npos)
        << out;
    // One more from an address that holds its most is closed at once.
    EXPECT_NE(out.find("beyond the address's cap: closed True\n"), std::string::npos) << out;
    EXPECT_NE(out.find("dropped by the agent: True\n"), std::string::npos) << out;
    EXPECT_FALSE(agent.ended()) << agent.text;
}

// Makes a CA and, signed by it, the client certificates names (PEM files
// dir/<name>.pem with certificate and key), and a self-signed stranger.
void makeClientCertificates(const std::string &dir, const std::vector<std::string> &names) {
    std::string cmd = "cd '" + dir +
                      "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=admin-ca "
                      "-keyout ca.key -out ca.crt >/dev/null 2>&1";
    for (const std::string &n : names)
        cmd += " && openssl req -newkey rsa:2048 -nodes -subj /CN=" + n + " -keyout " + n +
               ".key -out " + n + ".csr >/dev/null 2>&1 && openssl x509 -req -in " + n +
               ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + n +
               ".crt >/dev/null 2>&1 && cat " + n + ".crt " + n + ".key > " + n + ".pem";
    cmd += " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=stranger -keyout "
           "stranger.key -out stranger.crt >/dev/null 2>&1 && cat stranger.crt stranger.key > "
           "stranger.pem";
    ASSERT_EQ(0, std::system(cmd.c_str()));
}

TEST_F(AgentProgram, SessionsStayWithThePeerThatOpenedThem) {
    if (outer("SessionsStayWithThePeerThatOpenedThem"))
        return;
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    // The owner logs in from 127.0.0.1; another address knows the id.
    {
        LoginClient c(port, cfg + "/brivane.crt");
        int64_t s = c.open();
        ASSERT_NE(0, s) << c.fault();
        ASSERT_EQ("", c.login(s, "NODEA", "SECRET"));
        std::string out = attack("takeover", {std::to_string(s), std::to_string(c.number),
                                              std::to_string(c.key), "127.0.0.2"});
        const char *unknown = "0|2001|Unknown Session!|cBrivaneFactory::CheckSession()\n";
        EXPECT_NE(out.find(std::string("other ping key 0: ") + unknown), std::string::npos) << out;
        EXPECT_NE(out.find(std::string("other ping guessed key: ") + unknown), std::string::npos)
            << out;
        EXPECT_NE(out.find(std::string("other login step: ") + unknown), std::string::npos) << out;
        EXPECT_NE(out.find("other close: 0|2001|Unknown Session!|cBrivaneFactory::CloseSession()\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("owner ping: PingSessionResponse True\n"), std::string::npos) << out;
        EXPECT_NE(out.find("owner close: CloseSessionResponse\n"), std::string::npos) << out;
    }
    kill(agent.pid, SIGTERM);
    ASSERT_TRUE(agent.waitMs(5000));

    // With a client CA: a connection without a certificate of the CA gets
    // no answer at all; a session is its certificate's, also from the
    // same address.
    makeClientCertificates(cfg, {"admin-a", "admin-b"});
    writeOptions("<TlsClientCaFile>ca.crt</TlsClientCaFile>");
    close(agent.out);
    agent = vudtest::KernelChild();
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string out;
    std::string body = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                       "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:vhsm=\"urn:vhsm\"><SOAP-ENV:Header><vhsm:SessionKey>57005</"
                       "vhsm:SessionKey></SOAP-ENV:Header><SOAP-ENV:Body><vhsm:OpenSession/>"
                       "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::string url = "https://localhost:" + std::to_string(port) + "/";
    for (const char *cert : {"", "stranger.pem"}) {
        std::vector<std::string> argv = {"curl", "-sS", "-m", "5", "--cacert",
                                         cfg + "/brivane.crt"};
        if (*cert)
            argv.insert(argv.end(), {"--cert", cfg + "/" + cert});
        argv.insert(argv.end(), {"-d", body, url});
        EXPECT_NE(0, vudtest::runCaptured(argv, &out)) << cert << ": " << out;
        EXPECT_EQ(out.find("OpenSessionResponse"), std::string::npos) << out;
    }
    agent.drain(0);
    ASSERT_FALSE(agent.ended()) << agent.text;
    EXPECT_EQ(0, vudtest::runCaptured({"curl", "-sS", "-m", "5", "--cacert", cfg + "/brivane.crt",
                                       "--cert", cfg + "/admin-a.pem", "-d", body, url},
                                      &out))
        << out;
    EXPECT_NE(out.find("OpenSessionResponse"), std::string::npos) << out;
    LoginClient c(port, cfg + "/brivane.crt", cfg + "/admin-a.pem");
    int64_t s = c.open();
    ASSERT_NE(0, s) << c.fault();
    ASSERT_EQ("", c.login(s, "NODEA", "SECRET"));
    out = attack("takeover", {"cert=" + cfg + "/admin-a.pem", std::to_string(s),
                              std::to_string(c.number), std::to_string(c.key), "127.0.0.1",
                              cfg + "/admin-b.pem"});
    EXPECT_NE(out.find("other ping key 0: 0|2001|Unknown Session!|"), std::string::npos) << out;
    EXPECT_NE(out.find("other close: 0|2001|Unknown Session!|"), std::string::npos) << out;
    EXPECT_NE(out.find("owner ping: PingSessionResponse True\n"), std::string::npos) << out;
}

TEST_F(AgentProgram, FailedLoginsSlowDownThenRefuse) {
    if (outer("FailedLoginsSlowDownThenRefuse"))
        return;
    writeOptions("", "<TraceFile>agent_trace</TraceFile><TraceFlags><Flag>ERROR</Flag>"
                     "</TraceFlags>");
    ASSERT_TRUE(startAgent(agent)) << agent.text;
    std::string out = attack("logins", {"127.0.0.2"});
    const char *refused = "0|2005|Login refused for a while after failed logins!|"
                          "cBrivaneFactory::DoAuthenticationPart1\n";
    EXPECT_NE(out.find("first: DoAuthenticationPart1Response\n"), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("at once again: ") + refused), std::string::npos) << out;
    for (const char *wait : {"0.3", "0.6", "1.1", "2.1"})
        EXPECT_NE(out.find(std::string("after ") + wait + " s: DoAuthenticationPart1Response\n"),
                  std::string::npos)
            << wait << "\n" << out;
    EXPECT_NE(out.find(std::string("after the fifth, 4.2 s later: ") + refused),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("another address: DoAuthenticationPart1Response\n"), std::string::npos)
        << out;
    // The right password from the refused address is refused as well.
    LoginClient c(port, cfg + "/brivane.crt");
    int64_t s = c.open();
    ASSERT_NE(0, s) << c.fault();
    EXPECT_EQ(std::string(refused, strlen(refused) - 1), c.login(s, "NODEA", "SECRET"));
    std::string trace = readFile(cfg + "/agent_trace");
    EXPECT_NE(trace.find("Login from 127.0.0.1 refused after failed logins"), std::string::npos)
        << trace.substr(0, 2000);
}

} // namespace
