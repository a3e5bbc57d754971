// The trusted agent's start-up: the checks of its argument vector, of its
// privilege and build, the comparison of the caller's arguments with the
// agent's own configuration, and the descriptors it is handed.  Each test
// runs the installed set-user-id agent in a private mount namespace, mostly
// as an ordinary user made for the test.
#include "trustedagent/tests/installed_agent.h"

#include <cstdlib>
#include <cstring>

using namespace tatest;

namespace {

const char INCOMPATIBLE[] = "Error : calling program and vudpux are not compatible\n";

class AgentStart : public InstalledAgent {};

// The installation: the agent root's with the set-user-id bit beside the
// catalogue in its language directory.
TEST_F(AgentStart, InstallationMakesASetUserIdRootAgent) {
    RUN_IN_AGENT_NAMESPACE();
    struct stat st;
    ASSERT_EQ(0, stat(AGENT, &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(04755u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((std::string(INSTALL_DIR) + "/EN_US/vudclientV3.cat").c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
}

// Wrong callers are told off before anything else happens: fewer than three
// arguments or a wrong alert string get the banner and -1, the right alert
// string with the wrong count the incompatibility line and 138.
TEST_F(AgentStart, ArgumentVectorChecksGiveTheirCodesAndTexts) {
    RUN_IN_AGENT_NAMESPACE();
    std::vector<std::string> full = agentArgs('A');
    std::vector<std::string> shorter(full.begin(), full.end() - 1);
    std::vector<std::string> longer = full;
    longer.push_back("extra");
    std::vector<std::string> wrongAlert = full;
    wrongAlert[puxAlertString] = std::string(TA_ALERT_STRING) + "x";
    std::vector<std::string> wrongAlertShort(wrongAlert.begin(), wrongAlert.end() - 1);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int exit;
        bool banner;
    } cases[] = {
        {"program name only", {AGENT}, 255, true},
        {"two arguments", {AGENT, "0"}, 255, true},
        {"21 arguments", shorter, 138, false},
        {"23 arguments", longer, 138, false},
        {"wrong alert string", wrongAlert, 255, true},
        {"wrong alert string, 21 arguments", wrongAlertShort, 255, true},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(agent.start(c.args, uid, gid, true));
        EXPECT_EQ(c.exit, agent.wait());
        std::string err = agent.errors();
        if (c.banner) {
            EXPECT_EQ(0u, err.find("PUX: Version 6, Release 2, Level 2.0  \n")) << err;
            EXPECT_NE(std::string::npos,
                      err.find(std::string("     build date : ") + taBuildStamp() + " \n"));
            EXPECT_NE(std::string::npos,
                      err.find("     This program is not for general use.  It is used only\n"
                               "     by the Dorvaquel product.\n"));
        } else {
            EXPECT_EQ(INCOMPATIBLE, err);
        }
    }
}

// Argument 1 "1" stops the agent before any other check, even with too few
// arguments, when root calls it: it names its process and keeps running.
// For anyone else the argument means nothing, and the checks go on.
TEST_F(AgentStart, DebugStopOnlyForRoot) {
    RUN_IN_AGENT_NAMESPACE();
    {
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(agent.start({AGENT, "1"}, 0, 0, true));
        std::string line = agent.errorLine();
        EXPECT_EQ(0u, line.find("+++ Debug stop in PID ")) << line;
        EXPECT_NE(std::string::npos, line.find(" +++\n"));
        usleep(200 * 1000);
        EXPECT_TRUE(agent.running());
        agent.stop();
    }
    for (std::vector<std::string> args :
         {std::vector<std::string>{AGENT, "1"}, std::vector<std::string>{AGENT, "1", "wrong"}}) {
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(agent.start(args, uid, gid, true));
        EXPECT_EQ(255, agent.wait());
        std::string err = agent.errors();
        EXPECT_EQ(0u, err.find("PUX: Version 6, Release 2, Level 2.0  \n")) << err;
        EXPECT_EQ(std::string::npos, err.find("Debug stop")) << err;
    }
}

// Without the set-user-id bit the agent runs as its caller and refuses
// without a word; without its catalogue it cannot start (610).
TEST_F(AgentStart, NoRootNoCatalogueNoService) {
    RUN_IN_AGENT_NAMESPACE();
    ASSERT_EQ(0, chmod(AGENT, 0755));
    {
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(agent.start(agentArgs('A'), uid, gid));
        EXPECT_EQ(138, agent.wait());
        EXPECT_EQ("", agent.errors());
        EXPECT_TRUE(agent.readRest().empty());
    }
    ASSERT_EQ(0, chmod(AGENT, 04755));
    std::string catalogue = std::string(INSTALL_DIR) + "/EN_US/vudclientV3.cat";
    ASSERT_EQ(0, rename(catalogue.c_str(), (catalogue + ".away").c_str()));
    AgentProcess agent;
    ASSERT_NO_FATAL_FAILURE(agent.start(agentArgs('A'), uid, gid));
    EXPECT_EQ(610 & 0xFF, agent.wait());
    EXPECT_EQ("", agent.errors());
}

// The request letter selects the request; anything else is 295.
TEST_F(AgentStart, UnknownRequestLetter) {
    RUN_IN_AGENT_NAMESPACE();
    for (const char *letter : {"a", "", "D"}) {
        SCOPED_TRACE(letter);
        std::vector<std::string> args = agentArgs('A');
        args[puxRequest] = letter;
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(agent.start(args, uid, gid));
        EXPECT_EQ(295 & 0xFF, agent.wait());
        EXPECT_TRUE(agent.readRest().empty());
    }
}

// A request that needs no password: 'B' with a non-zero flag ends at once
// with 0.  The exit code, what standard error got and whether a reply came.
struct Outcome {
    int exit;
    std::string errors;
    bool replied;
};
Outcome probe(const std::vector<std::string> &args, uid_t uid, gid_t gid,
              const std::vector<std::pair<std::string, std::string>> &env = {}) {
    AgentProcess agent;
    agent.start(args, uid, gid, false, env);
    agent.send({1});
    agent.closeRequest();
    Outcome o;
    o.exit = agent.wait();
    o.errors = agent.errors();
    o.replied = !agent.readRest().empty();
    return o;
}

const char REFUSED[] = "Error : vudpux does not serve this request: ";

// The caller's arguments that name the node, the server and the files must
// name what the agent's own system options hold; the server picks the
// stanza, and one the system options lack is refused with the reader's code.
TEST_F(AgentStart, CallerArgumentsMustNameTheAgentsOwnConfiguration) {
    RUN_IN_AGENT_NAMESPACE();
    struct Case {
        unsigned position;
        std::string value;
        int exit; // 0: served
    } cases[] = {
        {puxPswdFileName, "/tmp/ZIM.PWD", 138},
        {puxPasswordFile, "/etc/pelk/../pelk/ZIM.PWD", 138},
        {puxPasswordDir, "/tmp/", 138},
        {puxDsDir, "/tmp", 138},
        {puxLang, "/tmp/vudclientV3.cat", 138},
        {puxSessID, "NODE2", 138},
        {puxServerName, "OTHERSRV", 409 & 0xFF},
        // The same things written differently are served.
        {puxPasswordDir, PSWD_DIR, 0},
        {puxDsDir, std::string(INSTALL_DIR) + "/", 0},
        {puxLang, "en_US", 0},
        {puxSessID, "node1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " = " + c.value);
        std::vector<std::string> args = agentArgs('B');
        args[c.position] = c.value;
        Outcome o = probe(args, uid, gid);
        EXPECT_EQ(c.exit, o.exit);
        EXPECT_FALSE(o.replied);
        if (c.exit == 0) {
            EXPECT_EQ("", o.errors);
        } else {
            EXPECT_EQ(0u, o.errors.find(REFUSED)) << o.errors;
        }
    }
}

// The stamp is 25 characters, the same text behind both pointers; the
// agent takes its own stamp or the fixed test pair and refuses anything
// else with three lines.
TEST_F(AgentStart, BuildStampMustBeTheAgentsOwnOrTheTestPair) {
    RUN_IN_AGENT_NAMESPACE();
    EXPECT_EQ(TA_BUILD_STAMP_LEN, strlen(BUILDDATE));
    EXPECT_EQ(BUILDDATE, BUILDTIME);
    EXPECT_EQ(7u, strlen(BUILDDATETEST));
    EXPECT_EQ(7u, strlen(BUILDTIMETEST));
    struct Case {
        std::string date, time;
    } cases[] = {{taBuildStamp(), "Jan  1 2000 00:00:00"},
                 {"Jan  1 2000 00:00:00", taBuildStamp()},
                 {BUILDDATETEST, taBuildStamp()},
                 {BUILDDATETEST, BUILDDATETEST},
                 {"BLDTEST", "BLDTEST"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.date + " / " + c.time);
        std::vector<std::string> args = agentArgs('A');
        args[puxBuildDate] = c.date;
        args[puxBuildTime] = c.time;
        AgentProcess agent;
        ASSERT_NO_FATAL_FAILURE(agent.start(args, uid, gid));
        EXPECT_EQ(138, agent.wait());
        EXPECT_EQ(std::string(INCOMPATIBLE) + "calling program build date : " + c.date + " \n" +
                      "PUX build date             : " + taBuildStamp() + " \n",
                  agent.errors());
    }
    // The test pair stands for the stamp: the request is served.
    std::vector<std::string> args = agentArgs('B');
    args[puxBuildDate] = BUILDDATETEST;
    args[puxBuildTime] = BUILDTIMETEST;
    Outcome o = probe(args, uid, gid);
    EXPECT_EQ(0, o.exit);
    EXPECT_EQ("", o.errors);
}

// The caller's environment chooses nothing: an installation directory, an
// options file and a catalogue search path of the caller's, naming another
// node and password directory, are not looked at.
TEST_F(AgentStart, TheCallersEnvironmentIsNotRead) {
    RUN_IN_AGENT_NAMESPACE();
    char dir[] = "/tmp/vudta_forged_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    ASSERT_EQ(0, chmod(dir, 0755));
    std::string forged = std::string("SERVERNAME ") + SERVER +
                         "\n   NODENAME EVIL\n   PASSWORDDIR " + dir + "/\n";
    writeFile(std::string(dir) + "/vud.sys", forged);
    writeFile(std::string(dir) + "/vud.opt", forged);
    std::vector<std::pair<std::string, std::string>> env = {
        {"VUD_DIR", dir}, {"VUD_CONFIG", std::string(dir) + "/vud.opt"},
        {"NLSPATH", std::string(dir) + "/%N"}, {"VUDI_DIR", dir}};

    std::vector<std::string> asForged = agentArgs('B');
    asForged[puxSessID] = "EVIL";
    asForged[puxPasswordDir] = std::string(dir) + "/";
    asForged[puxPasswordFile] = asForged[puxPswdFileName] = std::string(dir) + "/ZIM.PWD";
    asForged[puxDsDir] = dir;
    Outcome o = probe(asForged, uid, gid, env);
    EXPECT_EQ(138, o.exit);
    EXPECT_EQ(0u, o.errors.find(REFUSED)) << o.errors;

    o = probe(agentArgs('B'), uid, gid, env);
    EXPECT_EQ(0, o.exit) << o.errors;
    vudtest::runProgram({"rm", "-rf", dir});
}

// The system options file must be root's alone; USERS and GROUPS there
// decide by the caller's real ids who may use the node's password.
TEST_F(AgentStart, SystemOptionsAndUsersDecideWhoIsServed) {
    RUN_IN_AGENT_NAMESPACE();
    std::string sys = std::string(INSTALL_DIR) + "/vud.sys";
    ASSERT_EQ(0, chmod(sys.c_str(), 0664));
    Outcome o = probe(agentArgs('B'), uid, gid);
    EXPECT_EQ(138, o.exit);
    EXPECT_NE(std::string::npos, o.errors.find("system options file")) << o.errors;
    ASSERT_EQ(0, chmod(sys.c_str(), 0644));
    ASSERT_EQ(0, chown(sys.c_str(), uid, 0));
    EXPECT_EQ(138, probe(agentArgs('B'), uid, gid).exit);
    ASSERT_EQ(0, chown(sys.c_str(), 0, 0));
    ASSERT_EQ(0, unlink(sys.c_str()));
    EXPECT_EQ(138, probe(agentArgs('B'), uid, gid).exit);

    const char *user = getenv(USER_ENV);
    struct Case {
        std::string extra;
        int exit;
    } cases[] = {
        {"   USERS root\n", 138},
        {std::string("   USERS root ") + user + "\n", 0},
        {"   GROUPS root\n", 138},
        {std::string("   GROUPS ") + user + "\n", 0},
        {"", 138}, // names nobody: the node is root's alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.extra);
        writeSystemOptions(c.extra, false);
        o = probe(agentArgs('B'), uid, gid);
        EXPECT_EQ(c.exit, o.exit) << o.errors;
        if (c.exit != 0) {
            EXPECT_NE(std::string::npos, o.errors.find("USERS")) << o.errors;
        }
    }
    writeSystemOptions("", false);
    o = probe(agentArgs('B'), uid, gid);
    EXPECT_NE(std::string::npos, o.errors.find("only root")) << o.errors;
    // Root is never turned away.
    writeSystemOptions("   USERS nobody\n", false);
    EXPECT_EQ(0, probe(agentArgs('B'), 0, 0).exit);
    writeSystemOptions("", false);
    EXPECT_EQ(0, probe(agentArgs('B'), 0, 0).exit);
}

// The descriptors of the request and the reply must be pipes above the
// standard descriptors; anything else ends the request with 297.
TEST_F(AgentStart, PipeArgumentsMustBePipes) {
    RUN_IN_AGENT_NAMESPACE();
    struct Case {
        unsigned position;
        const char *value;
    } cases[] = {{puxPipe0, "abc"}, {puxPipe0, "2"},    {puxPipe3, "1"},
                 {puxPipe3, ""},    {puxPipe0, "999"}, {puxPipe3, "7x"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.position) + " = " + c.value);
        AgentProcess spoilt;
        spoilt.afterPipes = {{c.position, c.value}};
        ASSERT_NO_FATAL_FAILURE(spoilt.start(agentArgs('B'), uid, gid));
        spoilt.send({1});
        EXPECT_EQ(297 & 0xFF, spoilt.wait());
    }
}

} // namespace
