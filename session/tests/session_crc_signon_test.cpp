// CRC verbs negotiated end to end: a session over the TCP/IP method signs
// on to the test peer, which announces capability 23 in its IdentifyResp
// and asks for CRC verbs before every verb in its extended sign-on
// response.  The verbs before that go out bare; every verb after it is
// preceded by a CRC verb the peer checks (all but the SignOff, which the
// close writes on its own), and the CRC verbs of the peer's replies are
// checked by the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "session/comm_method.h"
#include "session/session_object.h"
#include "testing/peer/peer_signon.h"
#include "testing/peer/storage_peer.h"
#include "verbs/signon_verbs.h"

using namespace vudpeer;

namespace {

TEST(SessionCrcSignOn, CrcVerbsFollowTheCapabilityThePeerAnnounces) {
    mpPoolInit();
    commInitGlobalFuncTable();
    StoragePeer peer;
    SignOnServer server;
    setCapability(server.server.funcMap, 6);
    setCapability(server.server.funcMap, 23);
    server.protocol = 2; // CRC level: a CRC verb before every verb
    server.nodePassword = "crcpw";
    installSignOnHandlers(peer, server);
    ASSERT_TRUE(peer.start());
    clientOptions opts(ctCLBackup, optionTable, 999, optSharedOptionTable);
    opts.tcpport = peer.port4();
    opts.tcpclientport = 0;
    opts.tcpnodelay = 1;
    opts.tcpbuffsize = 32768;
    std::snprintf(opts.tcpserveraddress, sizeof opts.tcpserveraddress, "127.0.0.1");
    Sess_o *s = new_SessionObject(&opts, 1);
    ASSERT_NE(s, nullptr);
    s->sessFillSCBstartUp("127.0.0.1", 0, "NODEC", 1, 0, "AMENG", nullptr);
    ASSERT_EQ(s->sessInit(), 0);
    ASSERT_EQ(s->sessOpen(), 0);

    EXPECT_EQ(cuIdentify(s), 0);
    EXPECT_EQ(cuIdentifyResp(s), 0);
    EXPECT_EQ(s->sessTestFuncMap(23), 1);
    EXPECT_EQ(cuSignOn(s), 0);
    EXPECT_EQ(cuSignOnEnhanced(s), 0);
    EXPECT_EQ(cuSignOnEResp(s), 0); // sets the CRC level
    EXPECT_EQ(cuSignOnResp(s), 0);
    peer.setCrcLevel(2); // the peer's replies come with CRC verbs too
    EXPECT_EQ(cuPing(s), 0);
    EXPECT_EQ(cuPing(s), 0);
    EXPECT_EQ(s->sessClose(), 0);

    ASSERT_TRUE(peer.waitForVerbs(6, std::chrono::seconds(2)));
    std::vector<ReceivedVerb> got = peer.received();
    ASSERT_EQ(got.size(), 6u);
    const std::pair<uint32_t, CrcCheck> expected[] = {
        {kIdentify, CrcCheck::None},
        {kSignOn, CrcCheck::None},
        {kSignOnEnhanced, CrcCheck::None},
        {kPing, CrcCheck::Ok},
        {kPing, CrcCheck::Ok},
        {0x14, CrcCheck::None}, // SignOff, written bare by the close
    };
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].code, expected[i].first) << i;
        EXPECT_EQ(got[i].crc, expected[i].second) << i;
    }
    EXPECT_TRUE(peer.protocolErrors().empty());
    delete_SessionObject(s);
    peer.stop();
    commGlobalTerminate();
    commInitGlobalFuncTable();
}

} // namespace
