// The distributed-migration controller with its four workers against the
// real slave worker loop (a forked child of the test, as the agent forks
// it) and a recording stand-in for the migrate command, each test run
// again in private namespaces: job ids, Working then Done with the
// command's wait status, then 109; the queue limit; a slave that does not
// run; the argument vector without a shell; connections that are not the
// agent's; the operations' role checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "agent/brivane_factory.h"
#include "agent/dhsm_controller.h"
#include "agent/dhsm_ops.h"
#include "agent/dhsm_slave.h"
#include "testing/child_run.h"
#include "testing/dhsm_migrate_stand_in.h"
#include "testing/node_rerun.h"

namespace {

constexpr char kInner[] = "DHSM_CONTROLLER_INNER";

int freeLoopbackPort() {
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

bool canConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

vhsm::vhsm__DHSMMigrationStatus status(cDHSMMigrateController &c, int id) {
    vhsm::vhsm__DHSMMigrationStatus s{};
    c.GetJobStatus(id, s);
    return s;
}

// Polls until the job is reported Done (or is unknown: 109); Done is the
// zero state, so a default record would pass for one.
vhsm::vhsm__DHSMMigrationStatus waitDone(cDHSMMigrateController &c, int id) {
    vhsm::vhsm__DHSMMigrationStatus s{};
    for (int i = 0; i < 500; i++, usleep(10000)) {
        s = status(c, id);
        if (s.JobStatus == vhsm::DHSM_Done || s.returnValue == 109)
            break;
    }
    return s;
}

class DhsmController : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (!b)
            return;
        base = b;
        std::string why;
        if (!dhsmtest::installStandIn(base, why)) {
            printf("SKIP: %s\n", why.c_str());
            fflush(stdout);
            _exit(125);
        }
        dhsmtest::setExit(0);
        port = freeLoopbackPort();
        fflush(nullptr);
        slave = fork();
        if (slave == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            _exit(DHSMWorker(port));
        }
        for (int i = 0; i < 500 && !canConnect(port); i++)
            usleep(10000);
        address = "http://127.0.0.1:" + std::to_string(port) + "/";
    }
    void TearDown() override {
        dhsmtest::release();
        if (slave > 0) {
            kill(slave, SIGKILL);
            waitpid(slave, nullptr, 0);
        }
    }
    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "dhsm", std::string("DhsmController.") + test);
        return true;
    }
    std::string base, address;
    int port = 0;
    pid_t slave = 0;
};

TEST_F(DhsmController, JobsWorkThenDoneThenGone) {
    if (outer("JobsWorkThenDoneThenGone"))
        return;
    cDHSMMigrateController c(address);
    EXPECT_EQ(address, c.SlaveAddress());
    dhsmtest::hold();
    dhsmtest::setExit(4);
    int id = -1, wait = -1;
    c.AddNewJob("/fs1/a b", 1000, 1, 0, id, wait);
    EXPECT_EQ(1, id);
    EXPECT_EQ(0, wait);
    // Working while the command runs.
    vhsm::vhsm__DHSMMigrationStatus s{};
    for (int i = 0; i < 500; i++) {
        s = status(c, 1);
        if (s.JobStatus == vhsm::DHSM_Working && !dhsmtest::calls().empty())
            break;
        usleep(10000);
    }
    EXPECT_EQ(vhsm::DHSM_Working, s.JobStatus);
    EXPECT_EQ(0, s.returnValue);
    EXPECT_EQ(-1, s.DoneTime);
    EXPECT_GE(s.MigrationTime, 0);
    auto calls = dhsmtest::calls();
    ASSERT_EQ(1u, calls.size());
    // No shell: the program gets exactly three arguments.
    EXPECT_EQ((std::vector<std::string>{"-x", "-p", "/fs1/a b"}), calls[0]);
    dhsmtest::release();
    for (int i = 0; i < 500; i++) {
        s = status(c, 1);
        if (s.JobStatus == vhsm::DHSM_Done)
            break;
        usleep(10000);
    }
    EXPECT_EQ(vhsm::DHSM_Done, s.JobStatus);
    EXPECT_EQ(1024, s.returnValue);
    EXPECT_GE(s.DoneTime, 0);
    EXPECT_EQ(109, status(c, 1).returnValue);
    EXPECT_EQ(0u, c.KnownJobs());

    // Without premigrate, "-x" and the name; ids go on.
    dhsmtest::clearCalls();
    dhsmtest::setExit(0);
    c.AddNewJob("/fs1/$(touch x);b", 10, 0, 0, id, wait);
    EXPECT_EQ(2, id);
    for (int i = 0; i < 500 && status(c, 2).returnValue != 109; i++)
        usleep(10000);
    calls = dhsmtest::calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((std::vector<std::string>{"-x", "/fs1/$(touch x);b"}), calls[0]);
    // An unknown id: 109, all else 0.
    s = status(c, 77);
    EXPECT_EQ(109, s.returnValue);
    EXPECT_EQ(0, s.WaitingTime);
    EXPECT_EQ(0, (int)s.JobStatus);
    EXPECT_EQ(0, s.MigrationTime);
    EXPECT_EQ(0, s.DoneTime);
}

TEST_F(DhsmController, NineWaitingRefuseATenth) {
    if (outer("NineWaitingRefuseATenth"))
        return;
    cDHSMMigrateController c(address);
    dhsmtest::hold();
    int id = -1, wait = -1;
    // Four jobs keep the four workers busy.
    for (int i = 1; i <= 4; i++) {
        c.AddNewJob("/fs1/w" + std::to_string(i), 1, 0, 0, id, wait);
        EXPECT_EQ(i, id);
    }
    for (int i = 0; i < 500 && dhsmtest::calls().size() < 4; i++)
        usleep(10000);
    ASSERT_EQ(4u, dhsmtest::calls().size());
    for (int i = 5; i <= 13; i++) {
        c.AddNewJob("/fs1/q" + std::to_string(i), 1, 0, 0, id, wait);
        EXPECT_EQ(i, id);
    }
    EXPECT_EQ(9, c.WaitingJobs());
    c.AddNewJob("/fs1/refused", 1, 0, 0, id, wait);
    EXPECT_EQ(0, id);
    EXPECT_EQ(0, wait) << "no job reported yet";
    vhsm::vhsm__DHSMMigrationStatus s = status(c, 13);
    EXPECT_EQ(vhsm::DHSM_Waiting, s.JobStatus);
    EXPECT_EQ(-1, s.MigrationTime);
    EXPECT_EQ(-1, s.DoneTime);
    // An emergency passes the limit and is the next job taken.
    c.AddNewJob("/fs1/urgent", 1, 0, 1, id, wait);
    EXPECT_EQ(14, id);
    dhsmtest::clearCalls();
    dhsmtest::release();
    for (int i = 0; i < 1000 && c.WaitingJobs() > 0; i++)
        usleep(10000);
    for (int j = 1; j <= 14; j++)
        for (int i = 0; i < 500 && status(c, j).returnValue != 109; i++)
            usleep(10000);
    EXPECT_EQ(0u, c.KnownJobs());
    EXPECT_EQ(10u, dhsmtest::calls().size());
}

TEST_F(DhsmController, SlaveNotRunningEndsJobsWithMinusOne) {
    if (outer("SlaveNotRunningEndsJobsWithMinusOne"))
        return;
    cDHSMMigrateController c("http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/");
    int id = -1, wait = -1;
    c.AddNewJob("/fs1/x", 1, 0, 0, id, wait);
    vhsm::vhsm__DHSMMigrationStatus s{};
    for (int i = 0; i < 500; i++) {
        s = status(c, id);
        if (s.JobStatus == vhsm::DHSM_Done)
            break;
        usleep(10000);
    }
    EXPECT_EQ(vhsm::DHSM_Done, s.JobStatus);
    EXPECT_EQ(-1, s.returnValue);
    EXPECT_TRUE(dhsmtest::calls().empty());
}

std::atomic<int> fakeNow{1000};
int fakeClock() { return fakeNow.load(); }

// A clock of the test's own for one scope, and a short receive tick.
struct FakeClock {
    FakeClock() {
        fakeNow = 1000;
        cDHSMMigrateController::s_clock = fakeClock;
        cDHSMMigrateThread::s_receiveTickMs = 50;
    }
    ~FakeClock() {
        cDHSMMigrateController::s_clock = [] { return (int)time(nullptr); };
        cDHSMMigrateThread::s_receiveTickMs = 1000;
    }
};

// A job that runs far longer than the jobs before it let expect: its call
// to the slave ends (a receive time-out) and the job ends Done with -1.
TEST_F(DhsmController, OverdueCallEndsByReceiveTimeOut) {
    if (outer("OverdueCallEndsByReceiveTimeOut"))
        return;
    FakeClock clock;
    cDHSMMigrateController c(address);
    dhsmtest::hold();
    int id = -1, wait = -1;
    c.AddNewJob("/fs1/first", 1000, 0, 0, id, wait);
    for (int i = 0; i < 500 && dhsmtest::calls().empty(); i++)
        usleep(10000);
    fakeNow = 1001;
    dhsmtest::release();
    vhsm::vhsm__DHSMMigrationStatus s = waitDone(c, id);
    ASSERT_EQ(vhsm::DHSM_Done, s.JobStatus);
    EXPECT_EQ(0, s.returnValue);
    EXPECT_EQ(1, s.MigrationTime); // 1000 bytes a second from now on

    dhsmtest::clearCalls();
    dhsmtest::hold();
    c.AddNewJob("/fs1/second", 1, 0, 0, id, wait);
    for (int i = 0; i < 500 && dhsmtest::calls().empty(); i++)
        usleep(10000);
    fakeNow = 1003;
    s = status(c, id);
    EXPECT_EQ(vhsm::DHSM_Working, s.JobStatus) << "the report that finds it overdue";
    s = waitDone(c, id);
    EXPECT_EQ(vhsm::DHSM_Done, s.JobStatus);
    EXPECT_NE(109, s.returnValue);
    EXPECT_EQ(-1, s.returnValue);
}

// Done jobs nobody asks for go after a day; the statistics keep a bounded
// number of samples.
TEST_F(DhsmController, UnclaimedJobsAndSamplesAgeOut) {
    if (outer("UnclaimedJobsAndSamplesAgeOut"))
        return;
    FakeClock clock;
    cDHSMMigrateController c("http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/");
    int id = -1, wait = -1;
    c.AddNewJob("/fs1/x", 1, 0, 0, id, wait);
    for (int i = 0; i < 500 && c.WaitingJobs() > 0; i++)
        usleep(10000);
    usleep(100000);
    EXPECT_EQ(1u, c.KnownJobs());
    fakeNow = 1000 + cDHSMMigrateController::kDoneJobLifetime;
    c.AddNewJob("/fs1/y", 1, 0, 0, id, wait);
    EXPECT_EQ(2u, c.KnownJobs()) << "not older than a day yet";
    fakeNow = 1001 + cDHSMMigrateController::kDoneJobLifetime;
    vhsm::vhsm__DHSMMigrationStatus s = status(c, 42);
    EXPECT_EQ(109, s.returnValue);
    c.AddNewJob("/fs1/z", 1, 0, 0, id, wait);
    EXPECT_EQ(109, status(c, 1).returnValue) << "job 1 was dropped";

    cDHSMStatistics<int> stats;
    EXPECT_EQ(0, stats.Mean());
    for (int i = 0; i < 1500; i++)
        stats.Add(i < 500 ? 1000000 : 10);
    EXPECT_EQ(cDHSMStatistics<int>::kMaxSamples, stats.Count());
    EXPECT_EQ(10, stats.Mean());
}

// Five controllers, twenty workers: the slave runs at most its cap of
// commands at once, the others' connections wait until one has ended.
TEST_F(DhsmController, SlaveCapsItsChildren) {
    if (outer("SlaveCapsItsChildren"))
        return;
    dhsmtest::hold();
    std::vector<std::unique_ptr<cDHSMMigrateController>> controllers;
    for (int i = 0; i < 5; i++)
        controllers.emplace_back(new cDHSMMigrateController(address));
    int id = -1, wait = -1;
    for (auto &c : controllers)
        for (int j = 0; j < 4; j++)
            c->AddNewJob("/fs1/c" + std::to_string(j), 1, 0, 0, id, wait);
    for (int i = 0; i < 500 && (int)dhsmtest::calls().size() < kDHSMMaxSlaveChildren; i++)
        usleep(10000);
    ASSERT_EQ((size_t)kDHSMMaxSlaveChildren, dhsmtest::calls().size());
    // Time for a seventeenth to start, if the cap let it.
    usleep(300000);
    EXPECT_EQ((size_t)kDHSMMaxSlaveChildren, dhsmtest::calls().size());
    dhsmtest::release();
    for (auto &c : controllers)
        for (int j = 1; j <= 4; j++) {
            vhsm::vhsm__DHSMMigrationStatus s = waitDone(*c, j);
            EXPECT_EQ(vhsm::DHSM_Done, s.JobStatus);
            EXPECT_EQ(0, s.returnValue) << "job " << j;
        }
    EXPECT_EQ(20u, dhsmtest::calls().size());
}

TEST_F(DhsmController, SlaveServesOnlyItsAgent) {
    if (outer("SlaveServesOnlyItsAgent"))
        return;
    // Another process on this host gets no answer, and nothing runs.
    std::string body =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns:vhsm=\"urn:vhsm\">"
        "<SOAP-ENV:Body><vhsm:DHSM-SlaveMigrateFile><FileName>/fs1/x</FileName>"
        "</vhsm:DHSM-SlaveMigrateFile></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    std::string out;
    EXPECT_NE(0, vudtest::runCaptured({"curl", "-sS", "-m", "5", "-d", body, address}, &out));
    EXPECT_EQ(out.find("SlaveMigrateFileResponse"), std::string::npos) << out;
    EXPECT_TRUE(dhsmtest::calls().empty());
    // This process (the slave's parent) is answered.
    cDHSMMigrateController c(address);
    int id = -1, wait = -1;
    c.AddNewJob("/fs1/x", 1, 0, 0, id, wait);
    for (int i = 0; i < 500 && dhsmtest::calls().empty(); i++)
        usleep(10000);
    EXPECT_EQ(1u, dhsmtest::calls().size());
}

// The operations refuse the other role's requests.
TEST(DhsmOperations, RolesAreKeptApart) {
    struct soap *soap = soap_new();
    char name[] = "/fs1/x";
    char fs[] = "/fs1";
    int result = 0;
    Factory.dhsmSlave = 1;
    vhsm::vhsm__DHSM_MigrateFileResponse r{};
    EXPECT_EQ(SOAP_FAULT, vhsm::vhsm__DHSM_MigrateFile(soap, fs, name, false, 1, false, r));
    EXPECT_STREQ("0|2006|function not allowed in DHSM Slave!|vhsm__DHSM_MigrateFile",
                 soap->fault->faultstring);
    vhsm::vhsm__DHSMMigrationStatusResponse st{};
    EXPECT_EQ(SOAP_FAULT, vhsm::vhsm__DHSM_GetMigrationStatus(soap, 1, st));
    EXPECT_EQ(SOAP_FAULT, vhsm::vhsm__DHSM_IsFileSystemAvailableForMigrate(soap, fs, fs, result));
    EXPECT_STREQ(
        "0|2006|function not allowed in DHSM Slave!|vhsm__DHSM_IsFileSystemAvailableForMigrate",
        soap->fault->faultstring);
    Factory.dhsmSlave = 0;
    EXPECT_EQ(SOAP_FAULT, vhsm::vhsm__DHSM_SlaveMigrateFile(soap, name, false, 1, result));
    EXPECT_STREQ("0|2006|function not allowed in DHSM Master!|vhsm__DHSM_SlaveMigrateFile",
                 soap->fault->faultstring);
    // The master's need a session.
    EXPECT_EQ(SOAP_FAULT, vhsm::vhsm__DHSM_GetMigrationStatus(soap, 1, st));
    EXPECT_STREQ("0|2000|Header is missing!|cBrivaneFactory::HandleHeader()",
                 soap->fault->faultstring);
    EXPECT_EQ(nullptr, DHSMController());
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

TEST(DhsmOperations, ArgumentVectorAndWaitStatus) {
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/vudmigrate", "-x", "-p", "/fs1/a b"}),
              DHSMMigrateArgv(kDHSMMigrateCommand, "/fs1/a b", true));
    EXPECT_EQ((std::vector<std::string>{"/usr/bin/vudmigrate", "-x"}),
              DHSMMigrateArgv(kDHSMMigrateCommand, "", false));
    struct Row {
        std::vector<std::string> argv;
        int status;
    } rows[] = {{{"/bin/sh", "-c", "exit 0"}, 0},
                {{"/bin/sh", "-c", "exit 4"}, 1024},
                {{"/nonexistent/program"}, 127 * 256}};
    for (const Row &row : rows)
        EXPECT_EQ(row.status, DHSMRunCommand(row.argv)) << row.argv[0];
}

} // namespace
