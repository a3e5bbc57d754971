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
#include "transforms/crypto.h"

namespace {

const char kInner[] = "BRIVANE_OBJECTS_INNER";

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

class AgentObjects : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        node.setUp(b);
        node.installAutomigStandIn();
        const std::string &dir = node.dir;
        std::string pswd = dir + "/ZIM.PWD";
        pswdFileInfo info{};
        std::vector<char> path(pswd.begin(), pswd.end());
        path.resize(path.size() + 16, '\0');
        info.path = path.data();
        psSetUpCryptoKey(info.key, "NODEA");
        info.keyReady = 1;
        ASSERT_EQ(0, dsSetPassword(&info, PSWD_TYPE_SERVER, nullptr, nullptr, "SECRET", "NODEA",
                                   "SRV1", nullptr, nullptr, nullptr, pswd.c_str()));
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
                          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
                          dir + "/brivane.key' -out '" + dir + "/brivane.crt' >/dev/null 2>&1";
        ASSERT_EQ(0, std::system(cmd.c_str()));
        chmod((dir + "/brivane.key").c_str(), 0600);
        port = freePort();
        vudtest::ManagedFsPair::writeFile(
            dir + "/brivane.opt",
            "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<BRIVANE><Options><PortNumber>" +
                std::to_string(port) +
                "</PortNumber><AgentTimeOut>200</AgentTimeOut>"
                "<Traceing><NoDetach>true</NoDetach></Traceing></Options></BRIVANE>\n");
    }
    void TearDown() override {
        if (!inner())
            return;
        agent.kill9();
        node.tearDown();
    }
    bool inner() const { return !node.base.empty(); }

    // Starts the agent (with the library's failure hook for reconcile
    // starts) and waits until it serves.
    bool startAgent() {
        setenv("MIRELDA_TEST_FAIL", "HsmFileSystem::startReconcile|4711|5|Injected failure", 1);
        agent.start({vudtest::buildPath("/programs/brivane")});
        unsetenv("MIRELDA_TEST_FAIL");
        for (int i = 0; i < 1000; i++) {
            if (agent.ended())
                return false;
            if (agent.text.find("serving on port") != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

    vudtest::ManagedFsPair node;
    vudtest::KernelChild agent;
    int port = 0;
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
    ASSERT_TRUE(startAgent()) << agent.text;
    std::string cafile = node.dir + "/brivane.crt";
    vudtest::BrivaneLoginClient login(port, cafile);
    int64_t session = login.open();
    ASSERT_NE(0, session) << login.fault();
    ASSERT_EQ("", login.login(session, "NODEA", "SECRET"));
    std::string out;
    int rc = vudtest::runCaptured(
        {"python3", vudtest::sourcePath("/agent/tests/vhsm_objects_client.py"),
         std::to_string(port), cafile, std::to_string(session), std::to_string(login.number),
         std::to_string(login.key), node.fs1, node.base, vudtest::buildPath("/programs/vudmigfs")},
        &out);
    agent.drain(0);
    ASSERT_EQ(0, rc) << out << "\nagent: " << agent.text;
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        ASSERT_LT(i, std::size(kExpected)) << "more steps than expected: " << line;
        EXPECT_EQ(kExpected[i], line) << "step " << i;
        i++;
    }
    EXPECT_EQ(std::size(kExpected), i) << out;
    // The stand-in was started as the library starts the engine.
    std::ifstream args(node.base + "/automig.args");
    std::string argsText((std::istreambuf_iterator<char>(args)), std::istreambuf_iterator<char>());
    EXPECT_EQ("-2 ::" + node.fs1, argsText);
    EXPECT_FALSE(agent.ended()) << agent.text;
}

} // namespace
