// Start and stop of the virtual server through the in-process method, its
// listeners and the sessions of its object-set mode.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "inprocess_fixture.h"
#include "options/global_options.h"
#include "options/option_object.h"
#include "vserver/qzdb/qzdb_store.h"
#include "vserver/core/listeners.h"
#include "vserver/core/vs_session.h"

namespace {

using VirtualServerLifecycle = InProcessVs;

TEST_F(VirtualServerLifecycle, StartsServerThenListenersInOrderOnce) {
    useRecordingManager();
    int rc = -1;
    client("VS_ObjectSetMode", &rc);
    ASSERT_EQ(0, rc);
    ZolVirtualServer *server = ZolVirtualServer::ccCheckStartVirtualServer();
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(server, ZolVirtualServer::ccCheckStartVirtualServer()); // nothing new
    EXPECT_EQ(0, ZimInit(5));
    auto started = RecordingManager::started;
    ASSERT_EQ(4u, started.size());
    EXPECT_EQ("Virtual Server", started[0].first);
    const char *order[] = {"VS_ObjectSetMode", "VS_LANFreeMode", "VS_QZMode"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ("Virtual Server ZIM Acceptor", started[i + 1].first);
        EXPECT_STREQ(order[i], static_cast<ZimAccept_t *>(started[i + 1].second)->name);
    }
    ASSERT_NE(nullptr, GvsAnchorP);
    EXPECT_EQ(server->policy(), GvsAnchorP->get(0));
    EXPECT_NE(nullptr, GvsAnchorP->get(0));
}

TEST_F(VirtualServerLifecycle, StopClearsTheAnchorAndARestartBuildsANewOne) {
    client("VS_ObjectSetMode");
    ZolVirtualServer *server = ZolVirtualServer::ccCheckStartVirtualServer();
    ASSERT_NE(nullptr, server);
    ZimEnd(5);
    EXPECT_EQ(nullptr, GvsAnchorP);
    EXPECT_FALSE(ZolVirtualServer::ccCheckUsedVirtualServer());
    ZolVirtualServer::ccCheckStopVirtualServer(); // none runs: nothing happens
    ASSERT_EQ(0, ZimInit(5));
    ZolVirtualServer *again = ZolVirtualServer::ccCheckStartVirtualServer();
    ASSERT_NE(nullptr, again);
    ASSERT_NE(nullptr, GvsAnchorP);
    EXPECT_EQ(again->policy(), GvsAnchorP->get(0));
    EXPECT_NE(nullptr, again->policy());
}

TEST_F(VirtualServerLifecycle, FailingSecondListenerFailsTheStart) {
    useRecordingManager();
    RecordingManager::failAt = 3; // server thread, first listener, second listener
    int rc = 0;
    client("VS_ObjectSetMode", &rc);
    EXPECT_EQ(-72, rc);
    EXPECT_FALSE(ZolVirtualServer::ccCheckUsedVirtualServer());
    EXPECT_EQ(nullptr, GvsAnchorP);
    // The first listener is gone again: a new start registers it anew.
    RecordingManager::reset();
    commGlobalTerminate();
    commInitGlobalFuncTable();
    client("VS_ObjectSetMode", &rc);
    EXPECT_EQ(0, rc);
    EXPECT_TRUE(ZolVirtualServer::ccCheckUsedVirtualServer());
}

TEST_F(VirtualServerLifecycle, ServerThreadThatCannotStartFailsTheStart) {
    useRecordingManager();
    RecordingManager::failAt = 1;
    int rc = 0;
    client("VS_ObjectSetMode", &rc);
    EXPECT_EQ(-72, rc);
    EXPECT_EQ(nullptr, GvsAnchorP);
}

// The snapshot-manager store is made at the server's start when the
// process's options select the in-process snapshot-manager server, and is
// found in slot 1 of the anchor; with other options there is none.  The
// databases go under the default staging directory in the working
// directory, here a directory of the test's own.
TEST_F(VirtualServerLifecycle, SnapshotStoreIsMadeAtTheStartWhenTheOptionsSelectIt) {
    char tmpl[] = "/tmp/vud-vsqz-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    std::string dir = tmpl;
    char cwd[4096];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir.c_str()));
    clientOptions options(ctCLAdmin, optionTable, 999, optSharedOptionTable);
    clientOptions *savedOptions = optionsP;
    optionsP = &options;

    struct {
        const char *server;
        bool store;
    } cases[] = {{"SORRELCOPYMANAGER", true}, {"server1", false}};
    bool first = true;
    for (auto &c : cases) {
        strcpy(options.tcpserveraddress, c.server);
        if (!first) {
            ASSERT_EQ(0, ZimInit(5));
        }
        first = false;
        client("VS_QZMode");
        ZolVirtualServer *server = ZolVirtualServer::ccCheckStartVirtualServer();
        ASSERT_NE(nullptr, server) << c.server;
        ASSERT_NE(nullptr, GvsAnchorP);
        EXPECT_EQ(static_cast<void *>(server->snapshotStore()), GvsAnchorP->get(1)) << c.server;
        EXPECT_EQ(c.store, server->snapshotStore() != nullptr) << c.server;
        if (server->snapshotStore() != nullptr) {
            VSQZ *store = server->snapshotStore();
            EXPECT_EQ(0, store->getInitResult());
            ASSERT_EQ(0, store->ObjDbLockAndOpen("NODE1"));
            store->ObjDbUnlock();
            EXPECT_TRUE(std::filesystem::is_directory(dir + "/\\pelk.sys\\vss_staging/.ZimQzDatabases"));
        }
        // With a store the mode answers Identify; without one its session
        // ends at once.
        Comm_p *qz = client("VS_QZMode");
        ASSERT_EQ(0, commOpen(qz));
        uint8_t *reply = exchange(qz, header(0x1D));
        EXPECT_EQ(c.store, reply != nullptr) << c.server;
        if (reply != nullptr) {
            EXPECT_EQ(0x1E, reply[2]);
            giveBack(qz, reply);
            uint8_t *off = commGetBuff(qz);
            ASSERT_NE(nullptr, off);
            memcpy(off, header(0x14).data(), 4);
            commWrite(qz, off, 4);
        }
        commClose(qz);
        ZimEnd(5); // the server and its store go
        EXPECT_EQ(nullptr, GvsAnchorP);
    }
    optionsP = savedOptions;
    ASSERT_EQ(0, chdir(cwd));
    std::filesystem::remove_all(dir);
}

TEST(Anchor, EntriesOwnershipAndRanges) {
    static int freed = 0;
    freed = 0;
    int a = 1, b = 2, c = 3;
    {
        ZolAnchor anchor;
        EXPECT_EQ(nullptr, anchor.get(64));
        for (uint32_t i = 0; i < 10; i++) {
            EXPECT_EQ(-1, anchor.getPid(i));
            EXPECT_EQ(-1, anchor.getInt(i));
        }
        EXPECT_EQ(-1, anchor.getPid(10));
        EXPECT_EQ(-1, anchor.storeInt(10, 5));
        EXPECT_EQ(0, anchor.storeInt(9, 5));
        EXPECT_EQ(5, anchor.getInt(9));
        anchor.store(64, &a); // nothing stored
        auto count = [](void *) { freed++; };
        anchor.store(1, &a, 1, count);
        anchor.store(2, &b, 0, count);
        anchor.store(3, &c, 1, nullptr);
        EXPECT_EQ(&a, anchor.get(1));
    }
    EXPECT_EQ(1, freed);
}

using VirtualServerSessions = InProcessVs;

// Ten thousand pings, each in a fresh buffer given back after its answer,
// then Identify: a server that kept one buffer per verb would leave the
// client waiting for a free buffer after 17.
TEST_F(VirtualServerSessions, EveryBufferComesBackOverManyVerbs) {
    Comm_p *c = client("VS_ObjectSetMode");
    ASSERT_EQ(0, commOpen(c));
    for (int i = 0; i < 10000; i++) {
        uint8_t *ping = exchange(c, header(0x18));
        ASSERT_NE(nullptr, ping) << i;
        ASSERT_EQ(0x18, ping[2]);
        giveBack(c, ping);
    }
    uint8_t *resp = exchange(c, header(0x1D));
    ASSERT_NE(nullptr, resp);
    EXPECT_EQ(0x1E, resp[2]);
    EXPECT_EQ(75, GetTwo(resp));
    giveBack(c, resp);
    // A verb the state does not take ends the session; the client sees the
    // end and every buffer is back.
    uint8_t *none = exchange(c, header(0x47));
    EXPECT_EQ(nullptr, none);
    commClose(c);
    ASSERT_EQ(0, allocateBufferPool(c, 17));
    EXPECT_EQ(17u, freeBuffers(c));
}

// A whole sign-on: SignOn, SignOnEnhanced, the three answers; then a
// transaction answered with its EndTxn and SignOff.
TEST_F(VirtualServerSessions, SignOnTransactionAndSignOff) {
    Comm_p *c = client("VS_ObjectSetMode");
    ASSERT_EQ(0, commOpen(c));
    uint8_t *r = exchange(c, header(0x1D));
    ASSERT_NE(nullptr, r);
    giveBack(c, r);

    std::vector<uint8_t> signOn = header(0x1A, 42 + 5);
    SetTwo(&signOn[11], 0);
    SetTwo(&signOn[13], 5);
    memcpy(&signOn[42], "NODE1", 5);
    uint8_t *buf = commGetBuff(c);
    memcpy(buf, signOn.data(), signOn.size());
    ASSERT_EQ(0, commWrite(c, buf, 0));
    std::vector<uint8_t> enh = header(0x1B, 33 + 5);
    SetTwo(&enh[17], 0);
    SetTwo(&enh[19], 5);
    memcpy(&enh[33], "NODE1", 5);
    buf = commGetBuff(c);
    memcpy(buf, enh.data(), enh.size());
    ASSERT_EQ(0, commWrite(c, buf, 0));
    const uint8_t want[] = {0x1F, 0x1C, 0x3B}; // node and user id equal: AuthResultEx
    for (uint8_t code : want) {
        ASSERT_EQ(0, commRecvBuff(c, &r));
        EXPECT_EQ(code, r[2]);
        giveBack(c, r);
    }
    buf = commGetBuff(c);
    memcpy(buf, header(0x12).data(), 4);
    ASSERT_EQ(0, commWrite(c, buf, 0)); // BeginTxn: no answer
    std::vector<uint8_t> endTxn = header(0x13, 6);
    r = exchange(c, endTxn);
    ASSERT_NE(nullptr, r);
    const uint8_t golden[] = {0x00, 0x06, 0x13, 0xA5, 0x01, 0x00};
    EXPECT_EQ(0, memcmp(golden, r, 6));
    giveBack(c, r);
    buf = commGetBuff(c);
    memcpy(buf, header(0x14).data(), 4);
    ASSERT_EQ(0, commWrite(c, buf, 0));
    EXPECT_NE(0, commRecvBuff(c, &r)); // signed off: the session ends
    commClose(c);
    ASSERT_EQ(0, allocateBufferPool(c, 17));
    EXPECT_EQ(17u, freeBuffers(c));
}

// Clients on the three listeners at once: each connection gets a thread of
// its own named "Session Function"; the modes whose server part is not
// there end the session, which the client sees.
TEST_F(VirtualServerSessions, ConcurrentClientsGetSessionThreads) {
    useRecordingManager();
    const char *names[] = {"VS_ObjectSetMode", "VS_LANFreeMode", "VS_QZMode",
                           "VS_ObjectSetMode", "VS_QZMode", "VS_LANFreeMode"};
    std::vector<Comm_p *> ends;
    for (const char *n : names)
        ends.push_back(client(n));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (size_t i = 0; i < ends.size(); i++)
        threads.emplace_back([&, i] {
            Comm_p *c = ends[i];
            if (commOpen(c) != 0)
                return;
            uint8_t *r = exchange(c, header(0x1D));
            bool objectSet = strcmp(names[i], "VS_ObjectSetMode") == 0;
            bool lanFree = strcmp(names[i], "VS_LANFreeMode") == 0;
            // The LAN-free proxy first asks for the client's settings
            // (GetClientInfo); the snapshot-manager mode ends at once.
            if (objectSet  ? (r != nullptr && r[2] == 0x1E)
                : lanFree ? (r != nullptr && r[2] == 8 && GetFour(r + 4) == 0x10002)
                          : r == nullptr)
                ok++;
            if (r != nullptr)
                giveBack(c, r);
            commClose(c);
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ((int)ends.size(), ok.load());
    int sessionThreads = 0;
    for (auto &n : RecordingManager::names())
        sessionThreads += n == "Session Function";
    EXPECT_EQ((int)ends.size(), sessionThreads);
}

// A stop while a client still holds its session: the stop waits for the
// session to end (here its client closes it a little later) before the
// server and its shared manager go.
TEST_F(VirtualServerSessions, StopWaitsForRunningSessions) {
    Comm_p *c = client("VS_ObjectSetMode");
    ASSERT_EQ(0, commOpen(c));
    uint8_t *r = exchange(c, header(0x1D));
    ASSERT_NE(nullptr, r);
    giveBack(c, r);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        psThreadDelay(300);
        closed = true;
        commClose(c);
    });
    ZimEnd(5);
    EXPECT_TRUE(closed.load());
    closer.join();
    EXPECT_EQ(nullptr, GvsAnchorP);
}

// A client that never closes: after a while the stop aborts its session,
// which the client sees, and still waits for the session thread.
TEST_F(VirtualServerSessions, StopAbortsSessionsThatDoNotEnd) {
    Comm_p *c = client("VS_ObjectSetMode");
    ASSERT_EQ(0, commOpen(c));
    uint8_t *r = exchange(c, header(0x1D));
    ASSERT_NE(nullptr, r);
    giveBack(c, r);
    std::atomic<int> seen{1};
    std::thread reader([&] {
        uint8_t *v = nullptr;
        seen = commRecvBuff(c, &v);
        commClose(c);
    });
    ZimEnd(5);
    reader.join();
    EXPECT_EQ(-72, seen.load());
    EXPECT_EQ(nullptr, GvsAnchorP);
}

} // namespace
