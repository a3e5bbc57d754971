// The system and file-system object operations through the agent's
// dispatcher, with requests as a remote client writes them: each
// operation's not-found code, the creation and deletion rules, the fault
// of a library exception with the lock free afterwards, requests that
// never reach the library, and the records on the wire (element names and
// order, the state's text, widened numbers).  The library is the real one
// on this machine's root file system; managed file systems are the matter
// of object_ops_agent_test.cpp.
#include <gtest/gtest.h>

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/mgmt_messages.h"
#include "agent/tests/soap_exchange.h"
#include "testing/mirelda_hooks/mirelda_hooks.h"
#include "testing/build_paths.h"

namespace {

namespace fs = std::filesystem;
using vhsmtest::childNames;
using vhsmtest::Client;
using vhsmtest::element;
using vhsmtest::faultCode;
using vhsmtest::faultString;

// Fixture for requests that run in this process against the real library and the process-wide
// Factory. Since tests share that factory, they compare object counts with a baseline taken in the
// test, not with fixed numbers. A client is opened before and closed after each test, while the
// installation directory lasts for the whole suite.
class ObjectOps : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The library's installation directory: the catalogue only.
        char t[] = "/tmp/vudobjopsXXXXXX";
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array, and t holds the real path afterwards. The member dir is set after this check, so
        // a failure leaves it empty and the suite's removal then has no path to delete.
        ASSERT_NE(nullptr, mkdtemp(t));
        dir = t;
        fs::create_directories(dir + "/EN_US");
        fs::copy_file(vudtest::buildPath("/messages/catalog/EN_US/vudclientV3.cat"),
                      dir + "/EN_US/vudclientV3.cat");
        // Both variables are set before agentReady() and the first request, so that whatever reads
        // them from then on finds the temporary catalogue and not the settings of the calling
        // shell.
        setenv("VUD_DIR", dir.c_str(), 1);
        setenv("LANG", "C", 1);
        vhsmtest::agentReady();
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    void SetUp() override { client.open(); }
    void TearDown() override {
        // The failure hook outlives a test that leaves it armed or stops early at an ASSERT. It is
        // cleared before the close, so that neither the close nor the next test meets an injected
        // failure.
        mireldaFailCall(nullptr, 0, 0, nullptr);
        client.close();
    }

    // Makes a system object through the dispatcher, in the session of this fixture's client. The
    // tests take 0 to mean that nothing was made.
    int64_t newSystem() { return client.id(client.call("new-HsmSystem"), "HsmSystemObjectId"); }
    // Makes an object for the root file system, which is mounted on any machine and is not managed
    // here. The system object must exist first, because its id is looked up before the library is
    // asked.
    int64_t newRootFs(int64_t sys) {
        return client.id(
            client.call("new-HsmFileSystem2", "<HsmSystemObjectId>" + std::to_string(sys) +
                                                  "</HsmSystemObjectId><MountPoint>/</MountPoint>"),
            "HsmFileSystemObjectId");
    }
    // Whether another thread gets the factory lock now.
    static bool lockFree() {
        bool got = false;
        // The try runs on a second thread because the question is whether others are shut out. A
        // lock that a request left held by the test's thread shows up as false.
        std::thread t([&] {
            got = Factory.TryLockFactory();
            // A lock won by the try is given back by the same thread before it ends; otherwise the
            // probe itself would block the requests that follow.
            if (got)
                Factory.UnlockFactory();
        });
        // The join comes before got is read: it ends the other thread's use of the captured
        // variable and makes its write visible here.
        t.join();
        return got;
    }

    static std::string dir;
    Client client;
};
std::string ObjectOps::dir;

std::string idChild(const char *name, int64_t id) {
    return "<" + std::string(name) + ">" + std::to_string(id) + "</" + name + ">";
}

TEST_F(ObjectOps, EveryOperationAnswersItsNotFoundCode) {
    // Both objects are real, because their ids serve below as ids of the wrong kind: fsId is sent
    // to the system operations and sys to the file-system ones.
    int64_t sys = newSystem();
    ASSERT_NE(0, sys);
    int64_t fsId = newRootFs(sys);
    ASSERT_NE(0, fsId);
    // One operation: its request element, its own not-found code and the further children it
    // takes. With those children sent, the object id is what is wrong with the request.
    struct Op {
        const char *element;
        int code;
        const char *extra;
    };
    // (delete-HsmSystem deletes whatever the id names: its own test below.)
    const std::vector<Op> systemOps = {
        {"HsmSystem-globalDeactivate", 1502, ""},
        {"HsmSystem-globalReactivate", 1503, ""},
        {"HsmSystem-isGlobalActive", 1504, ""},
        {"HsmSystem-getFileSystem", 1505, "<MountPoint>/</MountPoint>"},
        {"HsmSystem-getFsVector", 1506, ""},
        {"HsmSystem-getMfsVector", 1507, ""},
        {"HsmSystem-getConfiguration", 1508, ""},
        {"HsmSystem-hasFileSystemManagable", 1509, ""},
        {"HsmSystem-hasFileSystemManaged", 1510, ""},
        {"HsmSystem-getZimServerConnection", 1511, ""},
        {"HsmSystem-getZimPolicy", 1512, ""},
    };
    // The codes 1550 to 1552 are absent from this table because they belong to creation and
    // deletion, which the next test covers.
    const std::vector<Op> fsOps = {
        {"HsmFileSystem-getMountPoint", 1553, ""},
        {"HsmFileSystem-getFsStatistics", 1554, ""},
        {"HsmFileSystem-getMfsConfiguration", 1555, ""},
        {"HsmFileSystem-setMfsConfiguration", 1556,
         "<new-HsmMfsConfiguration><HighThreshold>90</HighThreshold></new-HsmMfsConfiguration>"},
        {"HsmFileSystem-getMfsStatistics", 1557, ""},
        {"HsmFileSystem-addHsm", 1558, ""},
        {"HsmFileSystem-addHsm2", 1559, "<new-HsmMfsConfiguration/>"},
        {"HsmFileSystem-removeHsm", 1560, ""},
        {"HsmFileSystem-reactivateHsm", 1561, ""},
        {"HsmFileSystem-deactivateHsm", 1562, ""},
        {"HsmFileSystem-getFsSpaceUsage", 1563, ""},
        {"HsmFileSystem-startAutomigration", 1600, ""},
        {"HsmFileSystem-getAutomigrationState", 1601, ""},
        {"HsmFileSystem-getAutomigrationResult", 1602, ""},
        {"HsmFileSystem-getAutomigrationProgress", 1603, ""},
        {"HsmFileSystem-startReconcile", 1610, "<OrphanCheck>false</OrphanCheck>"},
        {"HsmFileSystem-getReconcileState", 1611, ""},
        {"HsmFileSystem-getReconcileResult", 1612, ""},
        {"HsmFileSystem-getReconcilationProgress", 1613, ""},
        {"HsmFileSystem-getScoutProgress", 1620, ""},
    };
    // The function name is the element with "_" for "-".
    auto routine = [](std::string e) {
        // The argument is a copy, so it can be changed in place: HsmFileSystem-addHsm2 becomes
        // vhsm__HsmFileSystem_addHsm2, the last field expected in the fault text.
        for (char &c : e)
            if (c == '-')
                c = '_';
        return "vhsm__" + e;
    };
    // A system operation: no object (0, an unknown id, no id at all) and a
    // file-system object's id.
    for (const Op &op : systemOps) {
        // The table also holds operations that change the node, such as the global deactivation.
        // They can be sent here because the look-up of the id fails first and the library's
        // operation is not reached.
        for (const std::string &id :
             {idChild("HsmSystemObjectId", 0), idChild("HsmSystemObjectId", 12345),
              idChild("HsmSystemObjectId", fsId), std::string()}) {
            std::string answer = client.call(op.element, id + op.extra);
            // The code is checked twice, on its own and inside the text, whose fields are errno,
            // code, message and routine. The errno is 0 because no system call failed; an object
            // was merely not found.
            EXPECT_EQ(op.code, faultCode(answer)) << op.element << " " << id << answer;
            EXPECT_EQ("0|" + std::to_string(op.code) + "|HsmSystem Object not found!|" +
                          routine(op.element),
                      faultString(answer))
                << op.element;
        }
        // Asked after each system operation, so that a lock left held is reported next to the
        // operation that kept it.
        EXPECT_TRUE(lockFree());
    }
    for (const Op &op : fsOps) {
        for (const std::string &id :
             {idChild("HsmFileSystemObjectId", 0), idChild("HsmFileSystemObjectId", 12345),
              idChild("HsmFileSystemObjectId", sys), std::string()}) {
            std::string answer = client.call(op.element, id + op.extra);
            EXPECT_EQ(op.code, faultCode(answer)) << op.element << " " << id << answer;
            EXPECT_EQ("0|" + std::to_string(op.code) + "|HsmFileSystem Object not found!|" +
                          routine(op.element),
                      faultString(answer))
                << op.element;
        }
    }
    EXPECT_TRUE(lockFree());
    // Both objects still work.
    EXPECT_EQ("/", element(client.call("HsmFileSystem-getMountPoint",
                                       idChild("HsmFileSystemObjectId", fsId)),
                           "MountPoint"));
    // An empty fault text stands for success, so this shows that the refused requests left the
    // system object usable.
    EXPECT_TRUE(faultString(client.call("HsmSystem-getFsVector", idChild("HsmSystemObjectId", sys)))
                    .empty());
}

TEST_F(ObjectOps, CreationAndDeletionFollowTheirOwnRules) {
    // The form without a system object never makes one, on a logged-in
    // session too.
    std::string answer = client.call("new-HsmFileSystem");
    EXPECT_EQ(1550, faultCode(answer)) << answer;
    EXPECT_NE(std::string::npos, faultString(answer).find("vhsm__new_HsmFileSystem")) << answer;
    // Children of new-HsmSystem are ignored.
    int64_t sys =
        client.id(client.call("new-HsmSystem", "<Anything>1</Anything>"), "HsmSystemObjectId");
    ASSERT_NE(0, sys);
    // Baseline taken after the system object was made. The refused creations below must leave the
    // count at exactly this value.
    size_t objects = Factory.ObjectCount();
    answer = client.call("new-HsmFileSystem2",
                         idChild("HsmSystemObjectId", 999) + "<MountPoint>/</MountPoint>");
    EXPECT_EQ("0|1551|HsmSystem Object not found!|vhsm__new_HsmFileSystem2", faultString(answer));
    EXPECT_EQ(objects, Factory.ObjectCount()) << "nothing registered";
    // A mount point that names no file system: the library's refusal.
    answer = client.call("new-HsmFileSystem2", idChild("HsmSystemObjectId", sys));
    // The id was valid this time, so the fault comes from the library: its routine is the
    // library's constructor and not a vhsm__ function.
    EXPECT_EQ(MIRELDA_RC_INVALID_VALUE, faultCode(answer)) << answer;
    EXPECT_NE(std::string::npos, faultString(answer).find("HsmFileSystem::HsmFileSystem"));
    answer = client.call("new-HsmFileSystem2",
                         idChild("HsmSystemObjectId", sys) + "<MountPoint>/proc/self</MountPoint>");
    // The path exists but is no mount point, and the library tells this from a missing mount point
    // by a different code.
    EXPECT_EQ(MIRELDA_RC_NOT_MOUNTED, faultCode(answer)) << answer;
    // Here the constructor threw after the system object had been found, and still no half-made
    // object may stay registered.
    EXPECT_EQ(objects, Factory.ObjectCount());

    // Deleting twice; a system object deleted through the file-system
    // deletion and the other way round.
    int64_t fsId = newRootFs(sys);
    ASSERT_NE(0, fsId);
    answer = client.call("delete-HsmFileSystem", idChild("HsmFileSystemObjectId", fsId));
    EXPECT_EQ("0", element(answer, "result")) << answer;
    answer = client.call("delete-HsmFileSystem", idChild("HsmFileSystemObjectId", fsId));
    EXPECT_EQ("0|1552|HsmFileSystem Object not found!|vhsm__delete_HsmFileSystem",
              faultString(answer));
    // A fresh object is needed since the first is gone. Deleting it in the system form must
    // succeed, after which the file-system look-up fails with 1553 and a second deletion in the
    // system form with 1501, that form's own code.
    fsId = newRootFs(sys);
    answer = client.call("delete-HsmSystem", idChild("HsmSystemObjectId", fsId));
    EXPECT_EQ("0", element(answer, "result")) << answer;
    EXPECT_EQ(1553, faultCode(client.call("HsmFileSystem-getMountPoint",
                                          idChild("HsmFileSystemObjectId", fsId))));
    answer = client.call("delete-HsmSystem", idChild("HsmSystemObjectId", fsId));
    EXPECT_EQ(1501, faultCode(answer));
    int64_t sys2 = newSystem();
    answer = client.call("delete-HsmFileSystem", idChild("HsmFileSystemObjectId", sys2));
    EXPECT_EQ("0", element(answer, "result")) << answer;
    EXPECT_EQ(1504, faultCode(client.call("HsmSystem-isGlobalActive",
                                          idChild("HsmSystemObjectId", sys2))));

    // Two look-ups give different ids for the same file systems, each an
    // object of its own.
    std::string a = client.call("HsmSystem-getFsVector", idChild("HsmSystemObjectId", sys));
    std::string b = client.call("HsmSystem-getFsVector", idChild("HsmSystemObjectId", sys));
    std::vector<std::string> ia, ib;
    // The ids are kept as text, so they go into the next requests exactly as they came.
    std::regex item("<item>(-?\\d+)</item>");
    for (auto it = std::sregex_iterator(a.begin(), a.end(), item); it != std::sregex_iterator();
         ++it)
        ia.push_back((*it)[1]);
    for (auto it = std::sregex_iterator(b.begin(), b.end(), item); it != std::sregex_iterator();
         ++it)
        ib.push_back((*it)[1]);
    // Fatal, because the loop below indexes both lists with one counter.
    ASSERT_EQ(ia.size(), ib.size()) << a << b;
    for (size_t i = 0; i < ia.size(); ++i) {
        // The lists are compared by position: entry i names the same mount point in both answers,
        // under different ids.
        EXPECT_NE(ia[i], ib[i]);
        EXPECT_EQ(
            element(client.call("HsmFileSystem-getMountPoint",
                                "<HsmFileSystemObjectId>" + ia[i] + "</HsmFileSystemObjectId>"),
                    "MountPoint"),
            element(client.call("HsmFileSystem-getMountPoint",
                                "<HsmFileSystemObjectId>" + ib[i] + "</HsmFileSystemObjectId>"),
                    "MountPoint"));
    }
}

TEST_F(ObjectOps, ALibraryExceptionIsTheFaultAndTheLockIsFreeAfterwards) {
    int64_t sys = newSystem();
    int64_t fsId = newRootFs(sys);
    ASSERT_NE(0, fsId);
    // The hook makes the named routine throw with code 4711 and errno 5. In the fault text the
    // errno comes first, hence 5 before 4711.
    mireldaFailCall("HsmSystem::getZimPolicy", 4711, 5, "Injected policy failure");
    std::string answer = client.call("HsmSystem-getZimPolicy", idChild("HsmSystemObjectId", sys));
    EXPECT_EQ("5|4711|Injected policy failure|HsmSystem::getZimPolicy", faultString(answer));
    EXPECT_TRUE(vhsmtest::hasElement(answer, "faultcode")) << answer;
    EXPECT_NE(std::string::npos, answer.find("SOAP-ENV:Server")) << answer;
    EXPECT_TRUE(lockFree());
    // The next request on the same object is served.
    answer = client.call("HsmSystem-getFileSystem",
                         idChild("HsmSystemObjectId", sys) + "<MountPoint>/</MountPoint>");
    // The hook is still armed at this point, but for getZimPolicy, so a different routine on the
    // same object is served normally.
    EXPECT_TRUE(faultString(answer).empty()) << answer;
    EXPECT_NE(0, client.id(answer, "HsmFileSystemObjectId"));

    // The injected message is the agent's own not-found text, with a code the agent uses too. The
    // errno 5 and the library's routine must still come through, which shows that the exception is
    // passed on as thrown and not replaced by the agent's not-found fault.
    mireldaFailCall("HsmFileSystem::getFsStatistics", 1552, 5, "HsmFileSystem Object not found!");
    answer = client.call("HsmFileSystem-getFsStatistics", idChild("HsmFileSystemObjectId", fsId));
    EXPECT_EQ("5|1552|HsmFileSystem Object not found!|HsmFileSystem::getFsStatistics",
              faultString(answer));
    EXPECT_FALSE(vhsmtest::hasElement(answer, "response")) << "nothing of the record is sent";
    EXPECT_TRUE(lockFree());
    mireldaFailCall(nullptr, 0, 0, nullptr);
    // The same id is used again after the hook is cleared: an exception must not cost the session
    // its object.
    answer = client.call("HsmFileSystem-getFsStatistics", idChild("HsmFileSystemObjectId", fsId));
    EXPECT_TRUE(faultString(answer).empty()) << answer;
}

TEST_F(ObjectOps, TheOrphanCheckFlagReachesTheLibraryAsSent) {
    // The library refuses the orphan check before it looks at the file
    // system, which is not managed here: the code tells the flag it got.
    int64_t fsId = newRootFs(newSystem());
    ASSERT_NE(0, fsId);
    // The two spellings of true must act alike, and a missing child must act as false. Each case
    // is told by its code: not supported when the flag arrived set, not managed when it did not.
    const struct {
        const char *child;
        int code;
    } cases[] = {
        {"<OrphanCheck>true</OrphanCheck>", MIRELDA_RC_NOT_SUPPORTED},
        {"<OrphanCheck>1</OrphanCheck>", MIRELDA_RC_NOT_SUPPORTED},
        {"<OrphanCheck>false</OrphanCheck>", MIRELDA_RC_NOT_MANAGED},
        {"", MIRELDA_RC_NOT_MANAGED},
    };
    for (const auto &c : cases) {
        std::string answer = client.call("HsmFileSystem-startReconcile",
                                         idChild("HsmFileSystemObjectId", fsId) + c.child);
        EXPECT_EQ(c.code, faultCode(answer)) << c.child << answer;
        // The bar in front ties the match to the start of the routine field. The agent's own
        // not-found fault would name vhsm__HsmFileSystem_startReconcile there and would not match.
        EXPECT_NE(std::string::npos, faultString(answer).find("|HsmFileSystem::startReconcile"))
            << answer;
    }
}

TEST_F(ObjectOps, RequestsTheHeaderServiceRefusesNeverReachTheLibrary) {
    int64_t sys = newSystem();
    // The hook serves as a tripwire: if a refused request got as far as getMfsVector, the answer
    // would carry 4711 and this text instead of the header fault.
    mireldaFailCall("HsmSystem::getMfsVector", 4711, 5, "the library was called");
    std::string answer =
        client.call("HsmSystem-getMfsVector", idChild("HsmSystemObjectId", sys), false);
    EXPECT_EQ("0|2000|Header is missing!|cBrivaneFactory::HandleHeader()", faultString(answer));
    EXPECT_TRUE(lockFree());
    // A session that has not logged in.
    Factory.GetSession(client.session).loginState = LoginNone;
    answer = client.call("HsmSystem-getMfsVector", idChild("HsmSystemObjectId", sys));
    // The session is still open, so the refusal is 2005 for the missing login and not 2001 for an
    // unknown session.
    EXPECT_EQ(2005, faultCode(answer)) << answer;
    EXPECT_EQ(std::string::npos, answer.find("the library was called"));
    EXPECT_TRUE(lockFree());
}

TEST_F(ObjectOps, RecordsGoOutWithTheirNamesOrderAndWidths) {
    int64_t sys = newSystem();
    int64_t fsId = newRootFs(sys);
    std::string answer =
        client.call("HsmFileSystem-getFsStatistics", idChild("HsmFileSystemObjectId", fsId));
    // The spelling of this element is part of the interface, and a client looks for exactly these
    // letters. The check after it makes sure that the other spelling is not sent.
    EXPECT_TRUE(vhsmtest::hasElement(answer, "vhsm:HsmFileSystem-getFsStatisicsResponse"))
        << answer;
    EXPECT_FALSE(vhsmtest::hasElement(answer, "vhsm:HsmFileSystem-getFsStatisticsResponse"));
    // The comparison covers order as well as names, so a member moved, added or renamed in the
    // record fails here.
    EXPECT_EQ((std::vector<std::string>{"MountPoint", "Vfs", "Capacity", "Inodes", "Utiliziation",
                                        "FreeInodes", "FreeSpace", "BlockSize", "FragmentSize",
                                        "HsmManagable", "HsmManaged", "State"}),
              childNames(answer, "response"))
        << answer;
    // f_blocks counts units of f_frsize, not f_bsize. The product is formed in 64 bits: 2000000
    // blocks of 4096 bytes are 8192000000, more than 32 bits hold. Capacity is compared because,
    // unlike free space, it does not move while other programs write.
    struct statvfs st {};
    ASSERT_EQ(0, statvfs("/", &st));
    EXPECT_EQ(std::to_string(static_cast<long long>(st.f_blocks) * st.f_frsize),
              element(answer, "Capacity"));
    EXPECT_EQ("/", element(answer, "MountPoint"));
    EXPECT_EQ("HsmFsStateUnmanaged", element(answer, "State"));

    answer = client.call("HsmSystem-getConfiguration", idChild("HsmSystemObjectId", sys));
    // Without options files the library refuses the configuration.
    EXPECT_EQ(MIRELDA_RC_OPTIONS, faultCode(answer)) << answer;

    // The conversions on values of every range, serialised by the
    // interface's own writers.
    struct soap *soap = soap_new();
    // This context is made by the test and not by the dispatcher, so it has to be given the
    // interface's namespace table here.
    soap_set_namespaces(soap, brivaneNamespaces());
    // A state without a name is written as its number, so an unexpected value from the library
    // still gives a readable answer.
    EXPECT_STREQ("7", vhsm::soap_vhsm__HsmFsState2s(soap, static_cast<vhsm::vhsm__HsmFsState>(7)));
    EXPECT_STREQ("HsmFsStateGlobalInactive",
                 vhsm::soap_vhsm__HsmFsState2s(soap, static_cast<vhsm::vhsm__HsmFsState>(3)));
    HsmFsStatistics s;
    // The conversion has to carry a state without a name and a negative utilization through
    // unchanged, with no clamping on the way to the record.
    s.setState(7);
    s.setUtilization(-1);
    vhsm::vhsm__HsmFsStatistics r;
    vhsm::fillFsStatistics(soap, s, r);
    EXPECT_EQ(7, static_cast<int>(r.State));
    EXPECT_EQ(-1, r.Utiliziation);
    ASSERT_NE(nullptr, r.MountPoint);
    EXPECT_STREQ("", r.MountPoint) << "an empty text is a present, empty element";
    EXPECT_STREQ("", r.Vfs);

    HsmZimPolicy p;
    HsmMgmtClass mc;
    // All 32 bits are set: the record must show 4294967295, where a signed 32-bit member would
    // show -1. The 65535 and 255 below test the upper ends of 16 and 8 bits in the same way.
    mc.mcNum = 0xFFFFFFFFu;
    mc.bcgNum = 0xFFFFFFFFu;
    mc.acgNum = 0xFFFFFFFFu;
    mc.bcgFrequency = 65535;
    mc.smTechnique = 255;
    // A flag of 2 must come out as true: what counts is that it is not zero, not that it equals 1.
    mc.migReqBackup = 2;
    // One variable serves for all three classes and is renamed between the calls. FIRST and THIRD
    // found at their places below show that the policy keeps copies in the order of adding.
    mc.mcName = "FIRST";
    p.addMgmtClass(mc);
    mc.mcName = "SECOND";
    p.addMgmtClass(mc);
    mc.mcName = "THIRD";
    p.addMgmtClass(mc);
    p.dfltMCNum = 0xFFFFFFFFu;
    vhsm::vhsm__HsmZimPolicy pr;
    vhsm::fillPolicy(soap, p, pr);
    EXPECT_EQ(4294967295LL, pr.DfltMCNum);
    // Fatal, because the checks below index the vector up to 2.
    ASSERT_EQ(3, pr.MgmtVector.size());
    EXPECT_STREQ("FIRST", pr.MgmtVector[0].mcName);
    EXPECT_STREQ("THIRD", pr.MgmtVector[2].mcName);
    EXPECT_EQ(4294967295LL, pr.MgmtVector[1].mcNum);
    EXPECT_EQ(4294967295LL, pr.MgmtVector[1].bcgNum);
    EXPECT_EQ(4294967295LL, pr.MgmtVector[1].acgNum);
    EXPECT_EQ(65535, pr.MgmtVector[1].bcgFrequency);
    EXPECT_EQ(255, pr.MgmtVector[1].smTechnique);
    EXPECT_TRUE(pr.MgmtVector[1].migReqBackup);

    HsmConnection c;
    // A port of -1 stays negative, a flag of 2 becomes true, and the archive flag, which is not
    // set here, comes out false.
    c.tcpPortNum = -1;
    c.backDelete = 2;
    vhsm::vhsm__HsmConnection cr;
    vhsm::fillConnection(soap, c, cr);
    EXPECT_EQ(-1, cr.TcpPortNum);
    EXPECT_TRUE(cr.BackDelete);
    EXPECT_FALSE(cr.ArchDelete);

    HsmConfiguration conf;
    conf.errorProgram = "";
    // The sizes travel as text. The stream size is left unset and must appear as "0", while an
    // empty program name must stay a present, empty text.
    conf.minMigFileSize = "4096";
    vhsm::vhsm__HsmConfiguration confr;
    vhsm::fillConfiguration(soap, conf, confr);
    EXPECT_STREQ("0", confr.MinStreamFileSize);
    EXPECT_STREQ("4096", confr.MinMigFileSize);
    ASSERT_NE(nullptr, confr.ErrorProgram);
    EXPECT_STREQ("", confr.ErrorProgram);

    HsmGetScoutProgress sp;
    // The times are signed: -1 must arrive as -1 and not as a large positive number.
    sp.setScanTime(-1);
    sp.setStartTime(-1);
    sp.setUpdateTime(-1);
    vhsm::vhsm__HsmGetScoutProgress spr;
    vhsm::fillScoutProgress(soap, sp, spr);
    EXPECT_EQ(-1, spr.ScanTime);
    EXPECT_EQ(-1, spr.StartTime);
    EXPECT_EQ(-1, spr.UpdateTime);

    // The set direction: absent texts are empty, every value replaces.
    HsmMfsConfiguration target;
    // The target starts with values that differ from the request, so that a value wrongly kept
    // would show: "2" must become empty and 95 must become 0.
    target.setSpOwnerNode("2");
    target.setHighThreshold(95);
    vhsm::vhsm__HsmMfsConfiguration req;
    req.ServerName = nullptr;
    req.SpOwnerNode = nullptr;
    req.SpPreferredNode = nullptr;
    // Zero is a value like any other here. The conversion does not read it as "not given", so the
    // earlier threshold is not kept.
    req.HighThreshold = 0;
    req.LowThreshold = 0;
    req.SpMigratable = false;
    vhsm::applyMfsConfiguration(req, target);
    EXPECT_EQ("", target.getSpOwnerNode());
    EXPECT_EQ(0, target.getHighThreshold());
    EXPECT_FALSE(target.getSpMigratable());

    // gSOAP's order: first the objects it manages, then its temporary data, then the context
    // itself. The records filled above may point into that memory, so they must not be read after
    // this.
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

} // namespace
