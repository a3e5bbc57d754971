// Start and stop of the virtual server thread, and the client-information
// answer it reads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "foundation/memory_pools.h"
#include "platform/thread_manager.h"
#include "platform/threads.h"
#include "platform/wire_fields.h"
#include "session/session_object.h"
#include "session/verb_framing.h"
#include "testing/peer/verb_test_peer.h"
#include "vserver/anchor.h"
#include "vserver/virtual_server_control.h"
#include "vserver/virtual_server_cu.h"

namespace {

int threadCount() {
    int n = 0;
    if (DIR *d = opendir("/proc/self/task")) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                n++;
        closedir(d);
    }
    return n;
}

// Waits up to a second for the process to have want threads.
bool threadsSettleAt(int want) {
    for (int i = 0; i < 100; i++) {
        if (threadCount() == want)
            return true;
        psThreadDelay(10);
    }
    return false;
}

// Multi-threaded mode and no anchor for every test; both are put back.
class VirtualServer : public ::testing::Test {
protected:
    void SetUp() override {
        psSetThreadMode(1);
        savedAnchor = GAnchorP;
        GAnchorP = nullptr;
        threadsAtStart = threadCount();
    }
    void TearDown() override {
        ccCheckStopVirtualServer();
        GAnchorP = savedAnchor;
        psSetThreadMode(0);
        // The next test counts threads: let this test's server thread go.
        threadsSettleAt(threadsAtStart);
    }
    ZolAnchor *savedAnchor = nullptr;
    int threadsAtStart = 0;
};

TEST_F(VirtualServer, StartsOneThreadOnceAndStopsIt) {
    int before = threadCount();
    virtualServer_t *server = ccCheckStartVirtualServer();
    ASSERT_NE(nullptr, server);
    EXPECT_EQ(before + 1, threadCount());
    EXPECT_EQ(server, ccCheckStartVirtualServer()); // the running one, no second thread
    EXPECT_EQ(before + 1, threadCount());
    ccCheckStopVirtualServer();
    EXPECT_TRUE(threadsSettleAt(before));
    ccCheckStopVirtualServer();                      // nothing runs: nothing to do
    ASSERT_NE(nullptr, ccCheckStartVirtualServer()); // starts afresh
    EXPECT_EQ(before + 1, threadCount());
}

TEST_F(VirtualServer, ConcurrentStartsMakeOneServer) {
    int before = threadCount();
    std::vector<std::thread> starters;
    std::atomic<virtualServer_t *> seen[4] = {};
    for (int i = 0; i < 4; i++)
        starters.emplace_back([&seen, i] { seen[i] = ccCheckStartVirtualServer(); });
    for (auto &t : starters)
        t.join();
    ASSERT_NE(nullptr, seen[0].load());
    for (auto &s : seen)
        EXPECT_EQ(seen[0].load(), s.load());
    // A starter thread just joined may still be listed for a moment.
    EXPECT_TRUE(threadsSettleAt(before + 1)) << threadCount();
}

// A thread manager stand-in: records the name and either fails or runs the
// start function on a thread of its own.
struct FakeManager {
    static inline std::string name;
    static inline int result = 0;
    static int begin(Thread_o *, int (*start)(void *), void *arg, pthread_attr_t *,
                     const char *threadName, unsigned) {
        name = threadName;
        if (result != 0)
            return result;
        std::thread(start, arg).detach();
        return 0;
    }
};

TEST_F(VirtualServer, ThreadOfTheAnchorsManagerAndItsFailure) {
    Thread_o mgr{};
    mgr.thrd_BeginNamedThread = FakeManager::begin;
    ZolAnchor anchor;
    anchor.slot[0] = &mgr;
    GAnchorP = &anchor;

    FakeManager::result = 5;
    FakeManager::name.clear();
    EXPECT_EQ(nullptr, ccCheckStartVirtualServer());
    EXPECT_EQ("Virtual Server", FakeManager::name);

    FakeManager::result = 0;
    FakeManager::name.clear();
    EXPECT_NE(nullptr, ccCheckStartVirtualServer());
    EXPECT_EQ("Virtual Server", FakeManager::name);
    ccCheckStopVirtualServer(); // waits for that thread's answer
}

// GetClientInfoResp with the verifier first and the record after it.
std::vector<uint8_t> clientInfoResp(const std::string &verifier, unsigned recordLen = 4692,
                                    uint32_t code = VS_VERB_GET_CLIENT_INFO_RESP) {
    std::vector<uint8_t> v(37 + verifier.size() + recordLen, 0);
    verbSetExtendedHeader(v.data(), code, (uint32_t)v.size());
    v[12] = 2;
    SetTwo(&v[13], 0);
    SetTwo(&v[15], (unsigned short)verifier.size());
    SetTwo(&v[17], (unsigned short)verifier.size());
    SetTwo(&v[19], (unsigned short)recordLen);
    memcpy(&v[37], verifier.data(), verifier.size());
    for (unsigned i = 0; i < recordLen; i++)
        v[37 + verifier.size() + i] = (uint8_t)(i * 7 + 1);
    return v;
}

class ClientInfoResp : public ::testing::Test {
protected:
    void SetUp() override {
        mpPoolInit();
        s = new_SessionObject(nullptr, 0);
        ASSERT_NE(nullptr, s);
        s->sessSetVerbLink(&peer);
        memset(record, 0xEE, sizeof record);
        memset(verifier, 'z', sizeof verifier);
    }
    void TearDown() override {
        s->sessSetVerbLink(nullptr);
        delete_SessionObject(s);
    }
    Sess_o *s = nullptr;
    VerbTestPeer peer;
    unsigned char record[VS_LANFREE_OPTIONS_LEN + 1];
    char verifier[VS_VERIFIER_MAX + 1];
    ZolVirtualServerCU cu;
};

TEST_F(ClientInfoResp, VerifierAndRecordAreTakenByteForByte) {
    peer.addVerb(clientInfoResp("PASSWD12"));
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
    EXPECT_STREQ("PASSWD12", verifier);
    for (unsigned i = 0; i < VS_LANFREE_OPTIONS_LEN; i++)
        ASSERT_EQ((uint8_t)(i * 7 + 1), record[i]) << i;
    EXPECT_EQ(0xEE, record[VS_LANFREE_OPTIONS_LEN]); // nothing written past the record

    peer.addVerb(clientInfoResp(""));
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
    EXPECT_STREQ("", verifier);
}

TEST_F(ClientInfoResp, CrcVerbBeforeItIsPassedOver) {
    std::vector<uint8_t> resp = clientInfoResp("ABC");
    std::vector<uint8_t> crc(VERB_CRC_LENGTH);
    verbBuildCrc(crc.data(), resp.data());
    peer.addVerb(crc);
    peer.addVerb(resp);
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
    EXPECT_STREQ("ABC", verifier);
}

TEST_F(ClientInfoResp, VerifierIsCutToTheBuffer) {
    peer.addVerb(clientInfoResp("ABCDEFGH"));
    char small[5];
    ASSERT_EQ(0, cu.vscuGetGetClientInfoResp(s, small, sizeof small, record));
    EXPECT_STREQ("ABCD", small);
}

TEST_F(ClientInfoResp, OtherOrMalformedVerbsAreRefused) {
    struct Case {
        const char *what;
        std::vector<uint8_t> verb;
    };
    std::vector<uint8_t> outside = clientInfoResp("PW");
    SetTwo(&outside[17], 3); // the record would end one byte past the verb
    std::vector<uint8_t> longVerifier = clientInfoResp("PW");
    SetTwo(&longVerifier[15], 0xFFFF);
    const Case cases[] = {
        {"another verb", clientInfoResp("PW", 4692, 0x10002)},
        {"short record", clientInfoResp("PW", 4691)},
        {"record outside the verb", outside},
        {"verifier outside the verb", longVerifier},
    };
    for (const Case &c : cases) {
        peer.addVerb(c.verb);
        EXPECT_EQ(136, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record)) << c.what;
        EXPECT_STREQ("", verifier) << c.what;
    }
    // Nothing left to receive: the link's failure comes back.
    EXPECT_EQ(-50, cu.vscuGetGetClientInfoResp(s, verifier, sizeof verifier, record));
}

} // namespace
