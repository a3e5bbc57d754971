// The client's own session signs on to the in-process snapshot-manager
// server over the in-process method, the way every program of the client
// does when its options select that server, and reads its policy set.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <vector>
#include <filesystem>
#include <algorithm>
#include <string>

#include "fileio/file_attrib.h"
#include "fileio/file_spec.h"
#include "fileio/net_attrib.h"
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
#include "verbs/backup_resp_verbs.h"
#include "verbs/backup_verbs.h"
#include "verbs/filespace_verbs.h"
#include "verbs/txn_verbs.h"
#include "vserver/core/anchor.h"
#include "vserver/qz/policy_enforcer.h"
#include "vserver/qz/qz_admin_commands.h"
#include "vserver/qz/qz_session_manager.h"
#include "vserver/qz/tests/verb_bytes.h"
#include "vserver/qzdb/qzdb_store.h"
#include "testing/backup_run.h"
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

// The clock of the policy pass, a number of days ahead of today.
int daysAhead = 0;
void aheadClock(nfDate *now) {
    nfDate today;
    dateLocal(&today);
    dateIncr(&today, daysAhead, now);
}

int collectText(void *ctx, const char *text) {
    static_cast<std::string *>(ctx)->append(text);
    return 0;
}

// A tree backed up through the client's own session: its FSAdd, one
// BackInsNormEnhanced per object with the object's real attributes, its
// EndTxn; the client's BackQry reads every version back, DUMP lists them;
// a second and third backup of a changed file keep the copy group's two
// versions; the expiration pass before the first query, with the clock
// past the retention of inactive versions, leaves only the active ones.
TEST_F(QzClient, BackupOfATreeThroughTheClientSession) {
    std::string tree = dir + "/tree";
    std::filesystem::create_directories(tree + "/sub");
    const std::vector<std::pair<std::string, std::string>> files = {
        {"/", "/a"}, {"/", "/b"}, {"/sub/", "c"}};
    auto write = [&](const std::string &hl, const std::string &ll, const std::string &text) {
        std::string path = tree + hl + (ll[0] == '/' ? ll.substr(1) : ll);
        std::ofstream(path) << text;
    };
    for (auto &f : files)
        write(f.first, f.second, "first " + f.second);

    session = new_SessionObject(options, 1);
    ASSERT_NE(nullptr, session);
    ASSERT_EQ(0, Logon(session));
    uint8_t fsInfo[16] = {};
    ASSERT_EQ(0, cuFSAdd(session, tree.c_str(), "EXT4", fsInfo, sizeof fsInfo, '/', 0, 0, 0));
    ASSERT_EQ(0, cuFSQry(session, "QZNODE", tree.c_str(), 0));
    uint32_t fsID = 0;
    char name[1025] = {}, type[40] = {};
    fsQryResult r{};
    r.name = name;
    r.nameSize = sizeof name;
    r.fsID = &fsID;
    r.type = type;
    r.typeSize = sizeof type;
    int qrc = cuGetFSQryResp(session, r);
    ASSERT_EQ(0, qrc);
    EXPECT_STREQ(tree.c_str(), name);
    ASSERT_NE(0u, fsID);
    while (cuGetFSQryResp(session, r) == 0) {
    }

    auto backup = [&](const std::vector<std::pair<std::string, std::string>> &objects) {
        ASSERT_EQ(0, cuBeginTxn(session));
        for (auto &f : objects) {
            fileSpec_t *spec = fmNewFileSpec(tree.c_str(), f.first.c_str(), f.second.c_str());
            ASSERT_NE(nullptr, spec);
            Attrib a{};
            EXPECT_EQ(0, fioGetAttrib(spec, &a, 0)) << f.second;
            fmDeleteFileSpec(spec);
            std::vector<uint8_t> info(NETATTRIB_MAX_LEN);
            info.resize(AttribToObjInfo(info.data(), &a));
            std::string hl = f.first.size() > 1 ? f.first.substr(0, f.first.size() - 1) : f.first;
            std::string ll = f.second[0] == '/' ? f.second : "/" + f.second;
            std::vector<uint8_t> verb = VerbBytes(0xC5, 104)
                                            .field(5, "SOMEONEELSE")
                                            .field(13, "STANDARD")
                                            .field(17, tree)
                                            .u8(21, 1)
                                            .field(22, hl)
                                            .field(26, ll)
                                            .field(30, "STANDARD")
                                            .field(34, "DEFAULT")
                                            .field(38, "root")
                                            .field(42, std::string(info.begin(), info.end()))
                                            .bytes();
            uint8_t *buf = session->sessGetBufferP();
            ASSERT_NE(nullptr, buf);
            memcpy(buf, verb.data(), verb.size());
            ASSERT_EQ(0, session->sessSendVerb(buf));
        }
        uint8_t vote = 1;
        uint16_t reason = 0;
        ASSERT_EQ(0, cuEndTxn(session, &vote, &reason));
        EXPECT_EQ(1, vote) << reason;
    };
    backup(files);
    write("/", "/a", "second");
    backup({files[0]});
    write("/", "/a", "third!");
    backup({files[0]});

    VSQZ *store = static_cast<VSQZ *>(GvsAnchorP->get(1));
    ASSERT_NE(nullptr, store);
    // DUMP lists the node's objects.
    std::string texts;
    char dumps[1280];
    ZolQZVirtualServerSessionManager::dumpDirectory(store, dumps, sizeof dumps);
    {
        ZolQzAdminCommands admin(store, dumps, collectText, &texts);
        uint16_t result = 99;
        ASSERT_EQ(0, admin.ProcessAdminCommand("*KZR* DUMP E2E.TXT", result));
        EXPECT_EQ(0, result) << texts;
    }
    std::ifstream dumpFile(std::string(dumps) + "/E2E.TXT");
    std::string dump((std::istreambuf_iterator<char>(dumpFile)), {});
    EXPECT_NE(std::string::npos, dump.find("/sub")) << dump.substr(0, 2000);

    ASSERT_EQ(0, store->ObjDbLockAndOpen("QZNODE"));
    objectVersionsDbInfo vi{};
    EXPECT_EQ(0, store->getObjectDb()->QueryObjectVersionInfo(tree.c_str(), "/", "/a", &vi));
    EXPECT_EQ(2u, vi.numVersions()) << "the copy group keeps two versions";
    store->ObjDbUnlock();

    // The first query runs the expiration pass, here 40 days on: the
    // inactive version of /a is past its 30 days.
    daysAhead = 40;
    store->getPolicyEnforcer()->setClock(aheadClock);
    auto query = [&] {
        fileSpec_t *all = fmNewFileSpec(tree.c_str(), "*", "*");
        fmSetfsID(all, fsID);
        EXPECT_EQ(0, cuBeginTxn(session));
        EXPECT_EQ(0, cuBackQry(session, "SOMEONEELSE", all, 0xFE, 0, 0, "", 3, 0, nullptr, false));
        fmDeleteFileSpec(all);
        std::vector<std::string> names;
        for (int i = 0; i < 100; i++) {
            uint32_t id = 0;
            char hl[1025] = {}, ll[1025] = {};
            Attrib a{};
            ServerAttrib sa{};
            int rc = cuGetBackQryResp(session, &id, hl, sizeof hl, ll, sizeof ll, &a, nullptr, &sa,
                                      21, backQryExtra{});
            if (rc != 0) {
                EXPECT_EQ(121, rc) << "the query ends with vote commit";
                break;
            }
            names.push_back(std::string(hl) + ll);
        }
        return names;
    };
    std::vector<std::string> names = query();
    std::sort(names.begin(), names.end());
    // One version each: the expiration took the inactive one of /a.
    EXPECT_EQ((std::vector<std::string>{"/a", "/b", "/sub/c"}), names);
    store->getPolicyEnforcer()->setClock(nullptr);
    ASSERT_EQ(0, store->ObjDbLockAndOpen("QZNODE"));
    EXPECT_EQ(0, store->getObjectDb()->QueryObjectVersionInfo(tree.c_str(), "/", "/a", &vi));
    EXPECT_EQ(1u, vi.numVersions());
    store->ObjDbUnlock();
}

} // namespace

namespace {

// The backup engine backs a tree up to the in-process snapshot-manager
// server: its controller, request handler, producer and consumers over
// the client's session (FSAdd first, a BackInsNormEnhanced per object,
// the EndTxns); the objects database then holds every object, and the
// backups after it keep the copy group's two versions.
TEST_F(QzClient, TheBackupEngineBacksATreeUp) {
    std::unique_ptr<vudtest::NqrClientProcess> process = std::make_unique<vudtest::NqrClientProcess>();
    int savedFlag = TEST_ENABLEVS.set;
    TEST_ENABLEVS.set = 1; // a backup client selects the server only so
    clientOptions *backupOptions =
        new clientOptions(ctCLBackup, optionTable, 999, optSharedOptionTable);
    strcpy(backupOptions->tcpserveraddress, "SORRELCOPYMANAGER");
    strcpy(backupOptions->nodename, "QZNODE");
    optionsP = backupOptions;
    std::string src = dir + "/src";
    std::filesystem::create_directories(src + "/d1");
    std::ofstream(src + "/one") << "one";
    std::ofstream(src + "/d1/two") << std::string(70000, 'x');

    Sess_o *main = new_SessionObject(backupOptions, 1);
    ASSERT_NE(nullptr, main);
    ASSERT_EQ(0, Logon(main));
    ASSERT_EQ(0, main->policy->psqSendQuery(main->policy, main, nullptr));
    main->sessSetString(8, "");
    uint8_t fsInfo[16] = {};
    ASSERT_EQ(0, cuFSAdd(main, dir.c_str(), "EXT4", fsInfo, sizeof fsInfo, '/', 0, 0, 0));

    vudtest::BackupRun b = vudtest::runSelectiveBackup(
        main, vudtest::NqrClientProcess::threadManager(), dir, "/src", 1);
    EXPECT_EQ(0, b.initRc);
    EXPECT_EQ(0, b.requestRc);
    EXPECT_EQ(0, b.rc);
    for (const char *text : {"changed", "again"}) {
        std::ofstream(src + "/one") << text;
        b = vudtest::runSelectiveBackup(main, vudtest::NqrClientProcess::threadManager(), dir,
                                        "/src", 1);
        EXPECT_EQ(0, b.rc);
    }

    VSQZ *store = static_cast<VSQZ *>(GvsAnchorP->get(1));
    ASSERT_NE(nullptr, store);
    ASSERT_EQ(0, store->ObjDbLockAndOpen("QZNODE"));
    // Every object below the directory, each backed up three times, with
    // the copy group's two versions; the directory itself is there too.
    objectVersionsDbInfo top{};
    EXPECT_EQ(0, store->getObjectDb()->QueryObjectVersionInfo(dir.c_str(), "/", "src", &top));
    struct {
        const char *hl, *ll;
    } objects[] = {{"/src/", "d1"}, {"/src/", "one"}, {"/src/d1/", "two"}};
    for (auto &o : objects) {
        objectVersionsDbInfo vi{};
        EXPECT_EQ(0, store->getObjectDb()->QueryObjectVersionInfo(dir.c_str(), o.hl, o.ll, &vi))
            << o.hl << o.ll;
        EXPECT_EQ(2u, vi.numVersions()) << o.hl << o.ll;
    }
    store->ObjDbUnlock();
    main->sessClose();
    delete_SessionObject(main);
    optionsP = options;
    delete backupOptions;
    TEST_ENABLEVS.set = savedFlag;
}

} // namespace
