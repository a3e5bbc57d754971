// Distributed migration through the built agent: brivane as a child process
// in private namespaces with a managed loop-mounted ext4, this node in the
// node set and a recording stand-in for the migrate command.  The agent
// publishes its port, forks the slave on 127.0.0.1:<port + 20000>, answers
// the operations for a logged-in session only, resolves the file name, and
// its slave ends with it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "hsm/cluster/cluster_query.h"
#include "hsm/cluster/node_info.h"
#include "hsm/cluster/node_instance.h"
#include "agent/dhsm_slave.h"
#include "testing/brivane_child.h"
#include "testing/dhsm_migrate_stand_in.h"
#include "testing/kernel_rerun.h"
#include "testing/loop_mounts.h"
#include "testing/managed_node.h"
#include "testing/node_rerun.h"

namespace {

// Environment variable that tells the two runs of a test apart: unset in the process started by
// hand, set to the base directory in the inner run.
constexpr char kInner[] = "DHSM_AGENT_INNER";

// The probe socket is closed again before returning, so the port is tested but not reserved.
bool portFree(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

bool listening(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

class DhsmAgent : public ::testing::Test {
protected:
    // A failed ASSERT here leaves SetUp early; gtest then skips the test body but still calls
    // TearDown.
    void SetUp() override {
        const char *b = std::getenv(kInner);
        // In the outer process base stays empty, which is what outer() goes by.
        if (!b)
            return;
        base = b;
        cfg = base + "/cfg";
        vudtest::prepareBrivaneDir(cfg);
        std::string why;
        if (!dhsmtest::installStandIn(base, why)) {
            printf("SKIP: %s\n", why.c_str());
            // _exit does not flush stdio buffers, so without this the SKIP line could be lost.
            fflush(stdout);
            _exit(125);
        }
        // This node in the node set, then its managed file system.
        namespace fs = std::filesystem;
        fs::create_directories("/usr/opk/vrexfs/bin");
        fs::create_directories("/usr/opk/vrexfs/etc");
        fs::copy_file(vudtest::buildPath("/emulation/vrex/vrexvud"), "/usr/opk/vrexfs/bin/vrexvud",
                      fs::copy_options::overwrite_existing);
        clusterSetRetryPauseScale(0);
        ASSERT_EQ(1, getMyInstanceNo());
        mounts = new vudtest::LoopMounts(base);
        if (!mounts->mount("fs1")) {
            printf("SKIP: no loop-mounted ext4 here\n");
            fflush(stdout);
            _exit(125);
        }
        mnt = base + "/fs1";
        vudtest::configureManagedNode(mnt);
        // The blank in the name lets the migration test show that the name reaches the command as
        // a single argument.
        std::ofstream(mnt + "/a b") << "data";
        // A random start: the inner run is its PID namespace's first
        // process, so its pid is the same in every test run at once.
        std::random_device rd;
        // Both ports of a pair have to be free, since the slave listens 20000 above the agent. A
        // start of 30012 also probes 50012; the highest start, 34999, gives 54999, well below
        // 65535.
        for (port = 30000 + static_cast<int>(rd() % 5000); !portFree(port) || !portFree(port + 20000);
             port++) {
        }
        vudtest::writeBrivaneOptions(cfg, port,
                                     "<EnableDistributedMigrate>true</EnableDistributedMigrate>");
        mkdir("/run/vuddmapi", 0700);
        std::ofstream(base + "/dmapi.conf") << "socket /run/vuddmapi/broker.sock\n";
        broker.start({vudtest::buildPath("/emulation/dmapi/broker/vuddmapid"), "--config",
                      base + "/dmapi.conf"});
        // Waits up to 3 seconds (300 steps of 10 ms) for the broker's socket to appear, so that no
        // agent is started before it.
        for (int i = 0; i < 300 && access("/run/vuddmapi/broker.sock", F_OK) != 0; i++)
            usleep(10000);
        ASSERT_EQ(0, access("/run/vuddmapi/broker.sock", F_OK)) << "the broker did not start";
    }
    // The held command is released first, in case a test failed between hold and release. The
    // agent and the broker end before the mounts they may be using are deleted.
    void TearDown() override {
        dhsmtest::release();
        agent.kill9();
        // The pid is checked because kill with 0 or -1 would signal a whole group of processes
        // rather than one child.
        if (broker.pid > 0 && broker.status < 0) {
            kill(broker.pid, SIGTERM);
            broker.waitMs(3000);
        }
        delete mounts;
    }
    // True means this is the outer process and the inner run has been made, so the test must
    // return at once. The argument has to equal the TEST_F's own name, because it is handed on as
    // the test to run.
    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "dhsmagent", std::string("DhsmAgent.") + test);
        return true;
    }
    // Gives the agent up to 10 seconds to report that it serves. The end of the process is looked
    // at first, so an agent that printed the line and then died counts as not started.
    bool startAgent() {
        agent.start(vudtest::brivaneArgv(cfg));
        for (int i = 0; i < 1000; i++) {
            if (agent.ended())
                return false;
            if (agent.text.find("serving on port") != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }
    // The slave ends on its own time after the agent, so its port is polled for up to 5 seconds
    // instead of being tried once.
    bool slaveGone() {
        for (int i = 0; i < 500; i++) {
            if (!listening(port + 20000))
                return true;
            usleep(10000);
        }
        return false;
    }

    std::string base, cfg, mnt;
    int port = 0;
    vudtest::LoopMounts *mounts = nullptr;
    vudtest::KernelChild broker, agent;
};

// The call's SOAP result beside the status it brought; s means something only when call is
// SOAP_OK.
struct Status {
    int call;
    vhsm::vhsm__DHSMMigrationStatus s;
};

Status jobStatus(vudtest::BrivaneClient &c, int id) {
    vhsm::vhsm__DHSMMigrationStatusResponse r{};
    c.prepare();
    int call = vhsm::soap_call_vhsm__DHSM_GetMigrationStatus(c.soap, c.endpoint.c_str(), nullptr,
                                                             id, r);
    c.answered();
    return {call, r.response};
}

// Returns an empty string on success and the fault text otherwise; jobId is overwritten in both
// cases. The name is copied into a vector with a closing zero because the call takes writable
// characters, and so an empty name is still a valid string.
std::string migrate(vudtest::BrivaneClient &c, const std::string &name, bool premigrate,
                    int &jobId) {
    vhsm::vhsm__DHSM_MigrateFileResponse r{};
    std::vector<char> n(name.begin(), name.end());
    n.push_back('\0');
    char fs[] = "/fs1";
    c.prepare();
    int call = vhsm::soap_call_vhsm__DHSM_MigrateFile(c.soap, c.endpoint.c_str(), nullptr, fs,
                                                      n.data(), premigrate, 100, false, r);
    c.answered();
    jobId = r.response.JobId;
    return call == SOAP_OK ? "" : c.fault();
}

// The two start values keep failures apart: 98 says the call itself failed, 99 that it succeeded
// without setting a result. Neither equals the 0 and -1 the tests expect.
int available(vudtest::BrivaneClient &c, const std::string &fs) {
    std::vector<char> n(fs.begin(), fs.end());
    n.push_back('\0');
    char node[] = "node";
    int result = 99;
    c.prepare();
    if (vhsm::soap_call_vhsm__DHSM_IsFileSystemAvailableForMigrate(c.soap, c.endpoint.c_str(),
                                                                   nullptr, n.data(), node,
                                                                   result) != SOAP_OK)
        result = 98;
    c.answered();
    return result;
}

// Sets the record's host name and port in the node set; the port now there.
void setRecord(const std::string &host, int port) {
    // A failed ASSERT ends only this function, not the calling test, which goes on with its next
    // line.
    NodeInformations nodes;
    ASSERT_EQ(0, nodes.ReadNodeInformation());
    ASSERT_EQ(1u, nodes.nodes().size());
    // The lookup uses the name now in the record, not this machine's, so a record renamed by an
    // earlier call is found again.
    NodeInfo *me = nodes.FindNodeInfo(nodes.nodes().begin()->second.Hostname);
    ASSERT_NE(nullptr, me);
    snprintf(me->Hostname, sizeof me->Hostname, "%s", host.c_str());
    me->BrivanePort = port;
    ASSERT_EQ(0, nodes.WriteNodeInformation());
}

// Returns -2 when the node set cannot be read or does not hold exactly one record, a value no test
// expects as a port.
int recordedPort() {
    NodeInformations nodes;
    if (nodes.ReadNodeInformation() != 0 || nodes.nodes().size() != 1)
        return -2;
    return nodes.nodes().begin()->second.BrivanePort;
}

TEST_F(DhsmAgent, MigrationThroughTheSlave) {
    if (outer("MigrationThroughTheSlave"))
        return;
    ASSERT_TRUE(startAgent()) << agent.text;
    // The port in this node's record, the slave on the loopback address.
    NodeInformations nodes;
    ASSERT_EQ(0, nodes.ReadNodeInformation());
    ASSERT_EQ(1u, nodes.nodes().size());
    EXPECT_EQ(port, nodes.nodes().begin()->second.BrivanePort);
    std::string ss;
    vudtest::runCaptured({"ss", "-ltn"}, &ss);
    EXPECT_NE(ss.find("127.0.0.1:" + std::to_string(port + 20000) + " "), std::string::npos) << ss;

    vudtest::BrivaneClient c(port, cfg + "/brivane.crt");
    ASSERT_TRUE(c.open()) << c.fault();
    int id = -1;
    // Without a login nothing is served.
    EXPECT_EQ("0|2005|Authentication Failure|cBrivaneSession::operator()",
              migrate(c, mnt + "/a b", false, id));
    EXPECT_NE(SOAP_OK, jobStatus(c, 1).call);
    EXPECT_EQ("0|2005|Authentication Failure|cBrivaneSession::operator()", c.fault());
    ASSERT_EQ("", c.login());

    EXPECT_NE(SOAP_OK, jobStatus(c, 1).call);
    EXPECT_EQ("DHSM-Migrate not started!\n", c.fault());
    struct Row {
        std::string name, fault;
    } refused[] = {
        {"", "Filename \"\" is not correct!\n"},
        {"-x", "Filename \"-x\" is not correct!\n"},
        {"/etc/hostname", "File \"/etc/hostname\" is not on a managed file system!\n"},
    };
    // None of these refusals may use up a job number: the first accepted request below still
    // expects job 1.
    for (const Row &row : refused)
        EXPECT_EQ(row.fault, migrate(c, row.name, false, id)) << row.name;
    // A name of 6000 characters is taken, one of 6001 is not.
    std::string longest = mnt + "/";
    // The padding grows by two characters at a time, so the rest to fill must be even. With 22
    // characters so far, 6000 - 22 - 3 = 5975 is odd; one more slash makes it 5974, or 2987 times
    // "./". Neither addition changes which file is named.
    if ((6000 - longest.size() - 3) % 2)
        longest += "/";
    while (longest.size() < 6000 - 3)
        longest += "./";
    longest += "a b";
    ASSERT_EQ(6000u, longest.size());
    // The extra leading slash still names the same file, so the length alone is the reason for the
    // refusal.
    std::string tooLong = migrate(c, "/" + longest, false, id);
    EXPECT_EQ(0u, tooLong.rfind("Filename \"//tmp/", 0)) << tooLong.substr(0, 40);
    EXPECT_EQ(0, available(c, mnt));
    EXPECT_EQ(-1, available(c, "/tmp"));

    // Holding the command keeps the job in the working state long enough to be observed. The exit
    // code 4 is looked for in the job's result further down.
    dhsmtest::hold();
    dhsmtest::setExit(4);
    // A name through a relative step and a link: the command gets its
    // real absolute name.
    std::filesystem::create_symlink(mnt, base + "/link");
    ASSERT_EQ("", migrate(c, base + "/link/./a b", true, id));
    EXPECT_EQ(1, id);
    Status st{};
    for (int i = 0; i < 500; i++) {
        st = jobStatus(c, 1);
        // Waits for both, as the job may be reported as working before the command has recorded
        // its arguments, which are compared below.
        if (st.s.JobStatus == vhsm::DHSM_Working && !dhsmtest::calls().empty())
            break;
        usleep(10000);
    }
    EXPECT_EQ(SOAP_OK, st.call) << c.fault();
    EXPECT_EQ(vhsm::DHSM_Working, st.s.JobStatus);
    auto calls = dhsmtest::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"-x", "-p", mnt + "/a b"}), calls[0]);
    dhsmtest::release();
    for (int i = 0; i < 500; i++) {
        st = jobStatus(c, 1);
        // The loop must stop at the first finished answer and keep it in st, because asking once
        // more gives a different one.
        if (st.s.JobStatus == vhsm::DHSM_Done)
            break;
        usleep(10000);
    }
    EXPECT_EQ(vhsm::DHSM_Done, st.s.JobStatus);
    // This is a wait status, with the exit code in the second byte: 4 * 256 = 1024.
    EXPECT_EQ(1024, st.s.returnValue);
    // The finished result is handed out once; the next query for the same job gets 109.
    EXPECT_EQ(109, jobStatus(c, 1).s.returnValue);
    ASSERT_EQ("", migrate(c, longest, false, id));
    EXPECT_EQ(2, id);
    // 109 comes after the finished answer has been fetched, so seeing it proves that job 2 is
    // over.
    for (int i = 0; i < 500 && jobStatus(c, 2).s.returnValue != 109; i++)
        usleep(10000);
    // Two calls for two accepted jobs: the refused names did not reach the command.
    EXPECT_EQ(2u, dhsmtest::calls().size());

    // The slave ends with the agent, also when the agent is killed.
    kill(agent.pid, SIGKILL);
    agent.waitMs(5000);
    // SIGKILL cannot be caught, so the agent has no chance to stop the slave itself.
    EXPECT_TRUE(slaveGone());
}

TEST_F(DhsmAgent, SlaveReapedAtShutdownAndNotStartedWhenDisabled) {
    if (outer("SlaveReapedAtShutdownAndNotStartedWhenDisabled"))
        return;
    ASSERT_TRUE(startAgent()) << agent.text;
    // The slave may start listening after the agent reports that it serves. Without this wait,
    // slaveGone() could succeed merely because the slave was not up yet.
    for (int i = 0; i < 500 && !listening(port + 20000); i++)
        usleep(10000);
    EXPECT_TRUE(listening(port + 20000));
    kill(agent.pid, SIGTERM);
    EXPECT_TRUE(agent.waitMs(10000));
    EXPECT_TRUE(slaveGone());

    EXPECT_EQ(port, recordedPort());

    // Disabled: no slave, and the node set is not touched.
    setRecord(vudtest::hostName(), 0);
    // Same port, but without the option that enables migration. The record was set to 0 just
    // before, so a port published by this start would show.
    vudtest::writeBrivaneOptions(cfg, port, "");
    ASSERT_TRUE(startAgent()) << agent.text;
    // That something does not happen cannot be polled for, so a slave started by mistake gets 200
    // ms to appear.
    usleep(200000);
    EXPECT_FALSE(listening(port + 20000));
    EXPECT_EQ(0, recordedPort());
}

// The agent finds its record by the short form of the host names, its own
// and the record's; a record of another host is left alone.
TEST_F(DhsmAgent, PortPublishedByShortHostName) {
    if (outer("PortPublishedByShortHostName"))
        return;
    // A host name namespace of its own keeps the sethostname calls below from renaming the
    // machine.
    ASSERT_EQ(0, unshare(CLONE_NEWUTS));
    struct Row {
        std::string host, recorded;
        bool found;
    } rows[] = {
        {"node7", "node7.cluster.example", true},
        {"node7.cluster.example", "node7", true},
        {"node7.cluster.example", "node7.cluster.example", true},
        {"node7", "node70", false},
        {"node70", "node7.cluster.example", false},
        {"node7.cluster.example", "node", false},
    };
    // Each row resets the port to 0, so a 4321 left by the row before cannot pass for a new one.
    // The function is called directly in this process, without an agent. The node7 and node70 rows
    // show that a common beginning is not a match.
    for (const Row &row : rows) {
        ASSERT_EQ(0, sethostname(row.host.c_str(), row.host.size()));
        setRecord(row.recorded, 0);
        EXPECT_EQ(row.found, AddBrivaneToNodeset(4321)) << row.host << " " << row.recorded;
        EXPECT_EQ(row.found ? 4321 : 0, recordedPort()) << row.host << " " << row.recorded;
    }
}

} // namespace
