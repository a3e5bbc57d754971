// libMirelda's configuration, server connection and policy on a node whose
// options name the storage-server test peer (RecalldNode: the peer with
// sign-on and the policy set, the installation directory with vud.sys and
// the node's password file), run again in private namespaces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "emulation/mirelda/mirelda.h"
#include "testing/node_rerun.h"
#include "testing/recalld_node.h"

namespace {

const char kInner[] = "VUD_MIRELDA_SERVER_INNER";

// Works in two processes as well: without kInner, base stays empty and outer sends the test to
// runNodeInner; with it, SetUp starts the node and points the library at the node's files through
// the environment.
class MireldaServer : public ::testing::Test {
protected:
    void SetUp() override {
        const char *b = std::getenv(kInner);
        if (b == nullptr)
            return;
        // Set before the node comes up, so that TearDown also takes down a node whose start failed
        // halfway; gtest calls TearDown after a failed SetUp too.
        base = b;
        std::string why = vudtest::nodeUpOrSkip(node, base, "64M");
        if (!why.empty())
            FAIL() << why;
        // These have to be in place before a test makes its HsmSystem, since the node's options
        // name the peer and its port.
        setenv("VUD_DIR", node.cfg.c_str(), 1);
        setenv("VUD_CONFIG", (node.cfg + "/vud.opt").c_str(), 1);
        setenv("VUD_LOG", node.cfg.c_str(), 1);
        setenv("LANG", "C", 1);
    }
    void TearDown() override {
        if (!base.empty())
            node.tearDown();
    }
    // True means that the test was handed to the inner process and the caller has to return at
    // once; false means that this is the inner process. Takes the name without the suite, which is
    // added here.
    bool outer(const char *test) {
        if (!base.empty())
            return false;
        vudtest::runNodeInner(kInner, "mirelda-server", std::string("MireldaServer.") + test);
        return true;
    }

    std::string base;
    vudtest::RecalldNode node;
};

TEST_F(MireldaServer, ConfigurationConnectionAndPolicyComeFromTheOptionsAndTheServer) {
    if (outer("ConfigurationConnectionAndPolicyComeFromTheOptionsAndTheServer"))
        return;
    using namespace wireitems;
    // Three classes in this order; the second with every bit of its number
    // set and both copy groups, the third with the 16-bit values at their
    // top.
    node.txn->setPolicySet({cat(
        {text(2010, "STANDARD_DOM"), text(2020, "ACTIVE_PS"), text(2040, "STANDARD"),
         u32(2050, 0xFFFFFFFFu), u32(2060, 2),
         item(3000, cat({text(3010, "STANDARD"), u32(3020, 1), text(3030, "the default")})),
         item(3000,
              cat({text(3010, "BIG"), u32(3020, 0xFFFFFFFFu), u8(3040, 2), u16(3050, 30),
                   u8(3060, 1), text(3070, "MIGPOOL"),
                   item(4000, cat({text(4010, "STANDARD"), u32(4020, 0xFFFFFFFFu), u16(4030, 65535),
                                   u16(4040, 2), u16(4050, 1), u16(4060, 30), u16(4070, 60),
                                   u8(4090, 1), u8(4100, 2), text(4110, "BACKUPPOOL")})),
                   item(4001, cat({text(4010, "ARCH"), u32(4020, 7), u16(4030, 5), u16(4080, 365),
                                   u8(4090, 3), u8(4100, 1), text(4110, "ARCHPOOL")}))})),
         item(3000, cat({text(3010, "LAST"), u32(3020, 3), u16(3050, 65535)}))})});

    HsmSystem sys;
    HsmConfiguration c = sys.getConfiguration();
    EXPECT_EQ("NODEA", c.nodeName);
    EXPECT_EQ("SRV1", c.migServerName);
    // The directory may come with or without a closing slash; both sides are brought to the form
    // with one.
    EXPECT_EQ(node.cfg + "/", c.vudDirName.back() == '/' ? c.vudDirName : c.vudDirName + "/");
    EXPECT_EQ("5", c.checkThresholds) << "the default";
    EXPECT_EQ("NO", c.checkForOrphans);

    HsmConnection conn = sys.getZimServerConnection();
    EXPECT_EQ("127.0.0.1", conn.tcpServerAddr);
    EXPECT_EQ(static_cast<int32_t>(node.peer.port4()), conn.tcpPortNum);
    // Only checked for being there, as this test sets neither the name nor the version.
    EXPECT_FALSE(conn.serverName.empty());
    EXPECT_FALSE(conn.serverVersion.empty());

    HsmZimPolicy p = sys.getZimPolicy();
    EXPECT_EQ("STANDARD_DOM", p.domainName);
    EXPECT_EQ("ACTIVE_PS", p.policySetName);
    EXPECT_EQ("STANDARD", p.dfltMCName);
    // All 32 bits are set: a signed field on the way would turn this into -1.
    EXPECT_EQ(0xFFFFFFFFu, p.dfltMCNum);
    std::vector<HsmMgmtClass> mcs = p.getMCVector();
    ASSERT_EQ(3u, mcs.size());
    EXPECT_EQ("STANDARD", mcs[0].mcName);
    EXPECT_EQ("the default", mcs[0].mcDesc);
    // The first class was sent without a 4000 or 4001 item, so neither copy group may be marked as
    // defined.
    EXPECT_EQ(0, mcs[0].bcgDefined);
    EXPECT_EQ(0, mcs[0].acgDefined);
    const HsmMgmtClass &big = mcs[1];
    EXPECT_EQ("BIG", big.mcName);
    EXPECT_EQ(0xFFFFFFFFu, big.mcNum);
    EXPECT_EQ(2, big.smTechnique);
    EXPECT_EQ(30, big.autoMigNonUse);
    EXPECT_EQ(1, big.migReqBackup);
    EXPECT_EQ("MIGPOOL", big.migDestName);
    // Both groups use the same inner item numbers, and only the outer one tells them apart: 4020
    // inside 4000 gives bcgNum 0xFFFFFFFF, inside 4001 it gives acgNum 7.
    EXPECT_EQ(1, big.bcgDefined);
    EXPECT_EQ(0xFFFFFFFFu, big.bcgNum);
    // The largest 16-bit value; read as signed it would be -1.
    EXPECT_EQ(65535, big.bcgFrequency);
    EXPECT_EQ(2, big.bcgVerDataExst);
    EXPECT_EQ(1, big.bcgVerDataDltd);
    EXPECT_EQ(30, big.bcgRetXtraVers);
    EXPECT_EQ(60, big.bcgRetOnlyVers);
    EXPECT_EQ(1, big.bcgCopySer);
    EXPECT_EQ(2, big.bcgCopyMode);
    EXPECT_EQ("BACKUPPOOL", big.bcgDestName);
    EXPECT_EQ(1, big.acgDefined);
    EXPECT_EQ("ARCH", big.acgName);
    EXPECT_EQ(7u, big.acgNum);
    EXPECT_EQ(5, big.acgFrequency);
    EXPECT_EQ(365, big.acgRetainVers);
    EXPECT_EQ(3, big.acgCopySer);
    EXPECT_EQ(1, big.acgCopyMode);
    EXPECT_EQ("ARCHPOOL", big.acgDestName);
    EXPECT_EQ("LAST", mcs[2].mcName);
    // The last class has just three items, so its value also shows that reading found the right
    // place after the long second class.
    EXPECT_EQ(65535, mcs[2].autoMigNonUse);

    // A server that refuses the sign-on is an exception.
    node.peer.stop();
    // The peer has been stopped by now. A new object is used so that nothing sys may have kept
    // from its own sign-on can answer the query.
    HsmSystem again;
    EXPECT_THROW(again.getZimPolicy(), HsmException);
}

} // namespace
