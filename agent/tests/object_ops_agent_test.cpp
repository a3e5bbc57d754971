// The system and file-system objects through the built agent on a node
// (testing/managed_fs_pair.h: two loop-mounted ext4 images under a DMAPI
// broker of the build, in private mount and process namespaces): the test
// logs a session in through the generated client stubs
// (testing/brivane_login.h) and hands it to a Python client
// (agent/tests/vhsm_objects_client.py) that speaks SOAP over HTTPS with
// http.client and reads the answers with xml.etree.  What the agent answers
// is checked against the files the library stands on (hsmfsconfig.xml,
// statvfs, the progress record of a recording stand-in of the
// automigration command) and against what the administration command
// reports.  The agent runs with the library's failure hook set for one
// routine, so that a library exception comes back as a fault and the next
// request is served.  Skips with a message where the kernel gives no
// pre-content events or there is no loop device.
// The policy and connection come through the agent on a node whose options
// name the storage-server test peer (testing/recalld_node.h).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "agent/brivane_factory.h"
#include "session/password_file.h"
#include "testing/brivane_login.h"
#include "testing/build_paths.h"
#include "testing/child_run.h"
#include "testing/managed_fs_pair.h"
#include "testing/node_password.h"
#include "testing/node_rerun.h"
#include "testing/recalld_node.h"
#include "testing/sanitizers.h"
#include "transforms/crypto.h"

namespace {

const char kInner[] = "BRIVANE_OBJECTS_INNER";
const char kServerInner[] = "BRIVANE_SERVER_INNER";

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

// The built agent over an installation directory: its password file, TLS
// certificate and key and option file, its start, the login and the Python
// client's run.
struct AgentUnderTest {
    // dir has vud.sys; the node's password file is written when asked.
    void prepare(const std::string &installDir, bool withPassword) {
        dir = installDir;
        if (withPassword) {
            std::string pswd = dir + "/ZIM.PWD";
            ASSERT_EQ(0, vudtest::writeNodePassword(pswd));
        }
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          dir + "/brivane.key' -out '" + dir + "/brivane.crt' >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        chmod((dir + "/brivane.key").c_str(), 0600);
        choosePort();
    }

    // A port free just now, written into the agent's option file.
    void choosePort() {
        port = freePort();
        vudtest::ManagedFsPair::writeFile(
            dir + "/brivane.opt",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<BRIVANE><Options><PortNumber>" +
                std::to_string(port) +
                "</PortNumber><AgentTimeOut>200</AgentTimeOut>"
                "<Traceing><NoDetach>true</NoDetach></Traceing></Options></BRIVANE>\n");
    }

    // Starts the agent (with the library's failure hook when given: the
    // test hooks preloaded and the variable's "routine|code|errno|message")
    // and waits until it serves.
    // A port that another process took between its choice and the agent's
    // bind is chosen again, a few times.
    bool start(const std::string &failHook = "") {
        for (int attempt = 0; attempt < 5; attempt++) {
            if (startOnce(failHook))
                return true;
            if (agent.text.find("Failed to bind brivane") == std::string::npos)
                return false;
            choosePort();
        }
        return false;
    }

    bool startOnce(const std::string &failHook) {
        agent.text.clear();
        if (!failHook.empty()) {
            setenv("MIRELDA_TEST_FAIL", failHook.c_str(), 1);
            setenv("LD_PRELOAD",
                   vudtest::buildPath("/testing/mirelda_hooks/libvud_mirelda_hooks.so").c_str(), 1);
        }
        const char *asanWas = getenv("ASAN_OPTIONS");
        const std::string asanBefore = asanWas != nullptr ? asanWas : "";
        const std::string asan = vudtest::asanOptionsWithPreload();
        if (!failHook.empty() && !asan.empty())
            setenv("ASAN_OPTIONS", asan.c_str(), 1);
        agent.start({vudtest::buildPath("/programs/brivane")});
        unsetenv("MIRELDA_TEST_FAIL");
        unsetenv("LD_PRELOAD");
        if (asanWas != nullptr)
            setenv("ASAN_OPTIONS", asanBefore.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
        for (int i = 0; i < 1000; i++) {
            if (agent.ended())
                return false;
            if (agent.text.find("serving on port") != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

    // Logs a session in as the node and runs the client with args on it;
    // its output lines.
    std::vector<std::string> client(const std::vector<std::string> &args) {
        std::vector<std::string> lines;
        std::string cafile = dir + "/brivane.crt";
        vudtest::BrivaneLoginClient login(port, cafile);
        int64_t session = login.open();
        EXPECT_NE(0, session) << login.fault();
        std::string failed = login.login(session, "NODEA", "SECRET");
        EXPECT_EQ("", failed);
        if (session == 0 || !failed.empty())
            return lines;
        std::vector<std::string> argv = {
            "python3", vudtest::sourcePath("/agent/tests/vhsm_objects_client.py"),
            std::to_string(port), cafile, std::to_string(session), std::to_string(login.number),
            std::to_string(login.key)};
        argv.insert(argv.end(), args.begin(), args.end());
        std::string out;
        int rc = vudtest::runCaptured(argv, &out);
        agent.drain(0);
        EXPECT_EQ(0, rc) << out << "\nagent: " << agent.text;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    std::string dir;
    int port = 0;
    vudtest::KernelChild agent;
};

// Compares the client's lines with what each step must print.
template <size_t N>
void expectLines(const char *const (&expected)[N], const std::vector<std::string> &lines) {
    for (size_t i = 0; i < lines.size() && i < N; i++)
        EXPECT_EQ(expected[i], lines[i]) << "step " << i;
    EXPECT_EQ(N, lines.size());
    for (size_t i = N; i < lines.size(); i++)
        ADD_FAILURE() << "more steps than expected: " << lines[i];
}

class AgentObjects : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        node.setUp(b);
        node.installAutomigStandIn();
        under.prepare(node.dir, true);
    }
    void TearDown() override {
        if (!inner())
            return;
        under.agent.kill9();
        node.tearDown();
    }
    bool inner() const { return !node.base.empty(); }

    vudtest::ManagedFsPair node;
    AgentUnderTest under;
};

// The steps of the Python client and what each must print.
const char *const kExpected[] = {
    // No file system is managed yet: an empty array keeps its type.
    "managed before: 0 xsd:long[0]",
    "add: 0",
    "managed after: 1 xsd:long[1] [0]",
    "listed is fs: True",
    "managed: true",
    // The configuration's record in the interface's order, equal to the
    // file; a set writes the file (no owner node given: the file system
    // keeps its owner, this node).
    "config names: ServerName HighThreshold LowThreshold PreMigratePercent AgeFactor "
    "SizeFactor StubSize Quota MaxCandidates SpPreferredNode SpOwnerNode SpMigratable",
    "config equals file: True",
    "set: 0",
    "file: 70 40 5 3 4 8192 1000 250 SRV1 1 1",
    // An out-of-range value is refused with the library's code and the
    // file stays as it was.
    "bad set: 3001 True",
    "deactivated: inactive",
    "reactivated: active",
    "global off: false inactive on this node HsmFsStateGlobalInactive",
    "global on: true active",
    "statistics element: {urn:vhsm}HsmFileSystem-getFsStatisicsResponse",
    "capacity agrees: True block size agrees: True state: HsmFsStateActive",
    "space usage: FreeSpace Capacity MigratedSpace PreMigratedSpace",
    "space usage capacity agrees: True migrated: 0 0",
    "automig start: 0",
    "automig running: true",
    // The stand-in's record, field by field.
    "automig progress: MigAvailable=4 MigWorking=2 MigratedFiles=7 PreMigratedFiles=5 "
    "MigratedSpace=70000 PreMigratedSpace=50000 CurrentThreshold=85 "
    "CurrentPreMigPercentage=10 InENOSPC=0 StartTime=1700000000 UpdateTime=-1",
    "automig result: 100",
    "reconcile: 5|4711|Injected failure|HsmFileSystem::startReconcile",
    "after the fault: false",
    "configuration: NODEA SRV1 0",
    "delete: 0 0|1552|HsmFileSystem Object not found!|vhsm__delete_HsmFileSystem",
};

TEST_F(AgentObjects, ServesTheObjectsOfANodeOverTls) {
    if (!inner())
        return vudtest::ManagedFsPair::rerun(kInner, "AgentObjects.ServesTheObjectsOfANodeOverTls");
    ASSERT_TRUE(under.start("HsmFileSystem::startReconcile|4711|5|Injected failure"))
        << under.agent.text;
    expectLines(kExpected, under.client({node.fs1, node.base,
                                         vudtest::buildPath("/programs/vudmigfs")}));
    // The stand-in was started as the library starts the engine.
    std::ifstream args(node.base + "/automig.args");
    std::string argsText((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ("-2 ::" + node.fs1, argsText);
    EXPECT_FALSE(under.agent.ended()) << under.agent.text;
}

// Texts the agent answers come back byte for byte in UTF-8; a control
// character, which XML 1.0 cannot carry, comes back as U+FFFD, so that the
// answer is still XML a client can read.
TEST_F(AgentObjects, TextsComeBackAsTheyAreOrReadable) {
    if (!inner())
        return vudtest::ManagedFsPair::rerun(kInner, "AgentObjects.TextsComeBackAsTheyAreOrReadable");
    ASSERT_TRUE(under.start()) << under.agent.text;
    std::vector<std::string> lines = under.client({"--texts", node.fs1});
    std::string all;
    for (const std::string &l : lines)
        all += l + "\n";
    EXPECT_EQ("add: 0\nstart location: /caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac True\n"
              "current location: /dir\\ufffdname\\ufffd/tab\\tend\n",
              all);
    EXPECT_FALSE(under.agent.ended()) << under.agent.text;
}

// The policy and connection through the agent on a node whose options name
// the storage-server test peer (testing/recalld_node.h): numbers with all
// 32 bits set keep their value on the wire, the classes their order.
class AgentServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kServerInner);
        if (b == nullptr)
            return;
        base = b;
        std::string why = vudtest::nodeUpOrSkip(node, base, "64M");
        if (!why.empty())
            FAIL() << why;
        setenv("VUD_DIR", node.cfg.c_str(), 1);
        setenv("VUD_CONFIG", (node.cfg + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", node.cfg.c_str(), 1);
        setenv("LANG", "C", 1);
        under.prepare(node.cfg, false);
    }
    void TearDown() override {
        if (base.empty())
            return;
        under.agent.kill9();
        node.tearDown();
    }

    std::string base;
    vudtest::RecalldNode node;
    AgentUnderTest under;
};

TEST_F(AgentServer, ServesThePolicyAndConnectionOfTheServer) {
    if (base.empty())
        return vudtest::runNodeInner(kServerInner, "brivane-server",
                                     "AgentServer.ServesThePolicyAndConnectionOfTheServer");
    using namespace wireitems;
    node.txn->setPolicySet({cat(
        {text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"), text(2040, "STANDARD"),
         u32(2050, 0xFFFFFFFFu), u32(2060, 2),
         item(3000, cat({text(3010, "STANDARD"), u32(3020, 1), text(3030, "the default")})),
         item(3000,
              cat({text(3010, "BIG"), u32(3020, 0xFFFFFFFFu), u8(3040, 2), u16(3050, 30),
                   u8(3060, 1), text(3070, "MIGPOOL"),
                   item(4000, cat({text(4010, "STANDARD"), u32(4020, 0xFFFFFFFFu),
                                   u16(4030, 65535), u16(4040, 2), u16(4050, 1), u16(4060, 30),
                                   u16(4070, 60), u8(4090, 1), u8(4100, 2),
                                   text(4110, "BACKUPPOOL")})),
                   item(4001, cat({text(4010, "ARCH"), u32(4020, 7), u16(4030, 5),
                                   u16(4080, 365), u8(4090, 3), u8(4100, 1),
                                   text(4110, "ARCHPOOL")}))})),
         item(3000, cat({text(3010, "LAST"), u32(3020, 3), u16(3050, 65535)}))})});
    ASSERT_TRUE(under.start()) << under.agent.text;
    std::string port = std::to_string(node.peer.port4());
    const char *const expected[] = {
        "policy: STANDARD_DOM ACTIVE_PS STANDARD 4294967295",
        "classes: vhsm:HsmMgmtClass[3] STANDARD:1 BIG:4294967295 LAST:3",
        "copy groups: 4294967295 65535 7 365 true",
    };
    std::vector<std::string> lines = under.client({"--server"});
    ASSERT_EQ(4u, lines.size());
    expectLines(expected, std::vector<std::string>(lines.begin(), lines.begin() + 3));
    EXPECT_EQ("connection: 127.0.0.1 " + port + "  True", lines[3]);
}

} // namespace
