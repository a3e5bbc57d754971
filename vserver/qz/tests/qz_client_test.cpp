// The client's own session signs on to the in-process snapshot-manager
// server over the in-process method, the way every program of the client
// does when its options select that server, and reads its policy set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "foundation/memory_pools.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "options/policy.h"
#include "platform/threads.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/logon.h"
#include "session/session_object.h"
#include "vserver/qz/qz_password.h"
#include "vserver/qzdb/gtex.h"

namespace {

class QzClient : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vud-qzclient-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
        ASSERT_EQ(0, chdir(dir.c_str()));
        gtex::setDirectory((dir + "/locks").c_str());
        psSetThreadMode(1);
        commInitGlobalFuncTable();
        mpPoolInit();
        options = new clientOptions(ctCLAdmin, optionTable, 999, optSharedOptionTable);
        strcpy(options->tcpserveraddress, "SORRELCOPYMANAGER");
        strcpy(options->nodename, "QZNODE");
        savedOptions = optionsP;
        optionsP = options;
        qzSetPassword("qzSecret");
    }
    void TearDown() override {
        if (session != nullptr) {
            session->sessClose();
            delete_SessionObject(session);
        }
        commGlobalTerminate(); // the server and its store go
        commInitGlobalFuncTable();
        psSetThreadMode(0);
        optionsP = savedOptions;
        delete options;
        qzSetPassword(nullptr);
        gtex::setDirectory(nullptr);
        if (chdir(cwd) != 0)
            ADD_FAILURE() << "chdir back";
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    char cwd[4096] = {};
    clientOptions *options = nullptr, *savedOptions = nullptr;
    Sess_o *session = nullptr;
};

TEST_F(QzClient, SignsOnAndReadsThePolicySet) {
    session = new_SessionObject(options, 1);
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(0, Logon(session));
    ASSERT_NE(nullptr, session->policy);
    ASSERT_EQ(0, session->policy->psqSendQuery(session->policy, session, nullptr));
    PolicySet *set = session->policy->psqGetPolHdr(session->policy, psqOwnNode);
    ASSERT_NE(nullptr, set);
    EXPECT_STREQ("STANDARD", set->domainName);
    EXPECT_STREQ("STANDARD", set->psName);
    EXPECT_STREQ("STANDARD", set->defMCName);
    S_mclass *mc = session->policy->psqGetMC(session->policy, "STANDARD", psqOwnNode);
    ASSERT_NE(nullptr, mc);
    ASSERT_NE(nullptr, mc->baCG);
    EXPECT_EQ(2, mc->baCG->baverDataExst);
    EXPECT_EQ(30, mc->baCG->baretXtraVers);
}

} // namespace
