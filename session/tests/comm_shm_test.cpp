// Sessions over the shared-memory method to the test peer's shared-memory
// side: real System V segments and queues between the session and the
// peer's session thread.  The same sign-on and verbs as over TCP for each
// protocol the two sides can agree on, the set-up's retries and refusals,
// the checks of what the server names, and the kernel's lists of segments
// and queues emptied of everything a session made once it has closed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "foundation/fifo.h"
#include "messages/trace.h"
#include "session/comm_method.h"
#include "session/comm_shm.h"
#include "session/logon.h"
#include "session/session_object.h"
#include "session/tests/logon_fixture.h"
#include "testing/peer/peer_shm.h"
#include "verbs/txn_verbs.h"

using namespace std::chrono_literals;
using vudpeer::Bytes;

namespace {

// The ids the kernel lists in /proc/sysvipc/shm or /proc/sysvipc/msg (the
// second column of each line after the heading).
std::vector<int> kernelIds(const char *list) {
    std::ifstream in(list);
    std::vector<int> ids;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        long key = 0;
        int id = -1;
        if (fields >> key >> id)
            ids.push_back(id);
    }
    return ids;
}

bool listed(const char *list, int id) {
    for (int x : kernelIds(list))
        if (x == id)
            return true;
    return false;
}

// Nothing the set-up made is left in the kernel's lists.
void expectNothingLeft(const vudpeer::ShmSetup &s) {
    for (int q : s.queues) {
        if (q >= 0) {
            EXPECT_FALSE(listed("/proc/sysvipc/msg", q)) << "queue " << q;
        }
    }
    if (s.segment >= 0) {
        EXPECT_FALSE(listed("/proc/sysvipc/shm", s.segment)) << "server segment " << s.segment;
    }
    if (s.clientSegment >= 0) {
        EXPECT_FALSE(listed("/proc/sysvipc/shm", s.clientSegment))
            << "client segment " << s.clientSegment;
    }
}

class ShmSession : public sesstest::LogonFixture {
protected:
    void SetUp() override {
        if (access("/proc/sysvipc/msg", R_OK) != 0)
            GTEST_SKIP() << "no System V IPC lists in /proc on this machine";
        LogonFixture::SetUp();
        ASSERT_TRUE(side.start());
        options->shmport = side.port();
        peer.setReply(0x21000, {vudpeer::frameVerb(0x21001, Bytes(300, 0x5A))});
    }
    void TearDown() override {
        TEST_SHM_SERVER_CTL.set = 0;
        LogonFixture::TearDown();
        side.stop();
    }
    Sess_o *session(uint16_t method) {
        options->commmethod = method;
        Sess_o *s = new_SessionObject(options, 1);
        EXPECT_NE(nullptr, s);
        if (s != nullptr)
            s->sessSetUint16(26, method);
        return s;
    }
    // Sign-on, a transaction, two verbs written before the reply is read
    // (the read sends them first) and one near the largest verb size.
    void converse(Sess_o *s) {
        ASSERT_EQ(0, Logon(s));
        ASSERT_EQ(0, cuBeginTxn(s));
        uint8_t vote = 0;
        uint16_t reason = 0;
        ASSERT_EQ(0, cuEndTxn(s, &vote, &reason));
        EXPECT_EQ(1, vote);
        for (size_t length : {size_t(40), size_t(1000), size_t(1000000)}) {
            Bytes verb = vudpeer::frameVerb(0x21000, Bytes(length, uint8_t(length)));
            uint8_t *b = s->sessGetBufferP();
            ASSERT_NE(nullptr, b);
            memcpy(b, verb.data(), verb.size());
            ASSERT_EQ(0, s->sessSendVerb(b));
            if (length == 40)
                continue; // answered after the next one went out
            for (int replies = length == 1000 ? 2 : 1; replies > 0; --replies) {
                uint8_t *in = nullptr;
                ASSERT_EQ(0, s->sessRecvVerb(&in));
                ASSERT_EQ(0x21001u, sessVerbCode(in));
                EXPECT_EQ(312u, sessVerbLength(in));
                EXPECT_EQ(0x5A, in[311]);
            }
        }
    }
    // The codes and lengths of the verbs the peer received in one session.
    std::vector<std::pair<uint32_t, size_t>> streamOf(int session) {
        std::vector<std::pair<uint32_t, size_t>> out;
        for (const auto &v : peer.received())
            if (v.session == session)
                out.emplace_back(v.code, v.bytes.size());
        return out;
    }
    int lastSession() {
        auto all = peer.received();
        return all.empty() ? 0 : all.back().session;
    }

    vudpeer::ShmPeerSide side{peer};
};

struct Agreement {
    const char *name;
    uint8_t capability;
    bool serverControl; // the test flag that withdraws protocol 4
    int silent;         // connections ended after the request bytes
    bool negotiated;
    uint32_t protocol;
    int connections;
};

// Printed by its name, so that the test's listed name is the same in
// every build (its bytes hold addresses).
void PrintTo(const Agreement &c, std::ostream *os) { *os << c.name; }

class ShmProtocols : public ShmSession, public ::testing::WithParamInterface<Agreement> {};

TEST_P(ShmProtocols, SameVerbStreamAsTcpAndNothingLeftAfterClose) {
    const Agreement &a = GetParam();
    Sess_o *tcp = session(1);
    converse(tcp);
    delete_SessionObject(tcp);
    // The SignOff reaches the peer's record after the close has returned.
    for (int i = 0; i < 200 && (peer.received().empty() || peer.received().back().code != 0x14);
         ++i)
        std::this_thread::sleep_for(10ms);
    auto overTcp = streamOf(lastSession());
    ASSERT_EQ(0x14u, overTcp.back().first);

    vudpeer::ShmScript script;
    script.capability = a.capability;
    script.silentNegotiations = a.silent;
    side.setScript(script);
    TEST_SHM_SERVER_CTL.set = a.serverControl ? 1 : 0;
    Sess_o *s = session(3);
    converse(s);
    ASSERT_EQ(3u, s->comm->methodNum);
    EXPECT_EQ(a.protocol == 4, s->sessGetBool(66) != 0); // buffers owned by the method
    SHM_GV *gv = shmTransportOf(s->comm);
    ASSERT_NE(nullptr, gv);
    EXPECT_EQ(a.protocol, gv->protocol);
    // Both ends know who is at the other end from the kernel.
    EXPECT_EQ(long(geteuid()), gv->peerUid);
    auto setups = side.setups();
    ASSERT_EQ(1u, setups.size());
    EXPECT_EQ(a.negotiated, setups[0].negotiated);
    EXPECT_EQ(a.protocol, setups[0].protocol);
    EXPECT_EQ(long(geteuid()), setups[0].kernelUid);
    EXPECT_EQ(SHM_BUFFER_SIZE, setups[0].bufSize);
    EXPECT_EQ(0u, setups[0].clientStatus);
    EXPECT_EQ(a.connections, side.connections());
    if (a.protocol == 4) {
        struct shmid_ds ds;
        ASSERT_EQ(0, shmctl(setups[0].clientSegment, IPC_STAT, &ds));
        EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
    }
    for (int q : setups[0].queues)
        EXPECT_TRUE(listed("/proc/sysvipc/msg", q));

    delete_SessionObject(s);
    EXPECT_EQ(overTcp, streamOf(lastSession()));
    ASSERT_TRUE(side.waitForReleased(1, 5s));
    setups = side.setups();
    EXPECT_TRUE(setups[0].handshakeDone);
    expectNothingLeft(setups[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Agreements, ShmProtocols,
    ::testing::Values(Agreement{"WholeBuffers", 0x06, false, 0, true, 4, 1},
                      Agreement{"ServerControlWithdrawsWholeBuffers", 0x06, true, 0, true, 2, 1},
                      Agreement{"CopyProtocol2", 0x02, false, 0, true, 2, 1},
                      Agreement{"CopyNothingOffered", 0x00, false, 0, true, 1, 1},
                      Agreement{"NoNegotiation", 0x06, false, 1, false, 0, 2}),
    [](const auto &info) { return std::string(info.param.name); });

// A reopened session hands the server the same pool segment again, and
// every buffer of the pool comes back at each close.
TEST_F(ShmSession, ReopenUsesThePoolAgain) {
    Sess_o *s = session(3);
    ASSERT_EQ(0, Logon(s));
    const int pool = s->comm->shmId;
    const unsigned buffers = 8; // the pool of a session without extra buffers
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(0, s->sessClose());
        EXPECT_EQ(buffers, s->comm->freeBufQueue->fifoQreturnNumEntries(s->comm->freeBufQueue));
        ASSERT_EQ(0, s->sessOpen());
        EXPECT_EQ(pool, s->comm->shmId);
        EXPECT_EQ(4u, shmTransportOf(s->comm)->protocol);
        ASSERT_EQ(0, cuBeginTxn(s));
        uint8_t vote = 0;
        uint16_t reason = 0;
        ASSERT_EQ(0, cuEndTxn(s, &vote, &reason));
    }
    delete_SessionObject(s);
    ASSERT_TRUE(side.waitForReleased(4, 5s));
    for (const auto &setup : side.setups()) {
        EXPECT_EQ(pool, setup.clientSegment);
        expectNothingLeft(setup);
    }
}

TEST_F(ShmSession, GreetingsOtherThanZeroConnectAgainAWhile) {
    vudpeer::ShmScript script;
    script.badGreetings = 2;
    side.setScript(script);
    Sess_o *s = session(3);
    ASSERT_EQ(0, Logon(s));
    EXPECT_EQ(3, side.connections());
    delete_SessionObject(s);

    // A server that never greets with 0 is given up on.
    script.badGreetings = 100;
    side.setScript(script);
    s = session(3);
    ASSERT_EQ(0, s->sessInit());
    EXPECT_EQ(SHM_RC_FAILED, s->sessOpen());
    EXPECT_EQ(3 + SHM_SETUP_CONNECTIONS, side.connections());
    delete_SessionObject(s);
}

TEST_F(ShmSession, RefusedSetUpsFailAndLeaveNothing) {
    struct Case {
        const char *name;
        vudpeer::ShmScript script;
        int expected;
    } cases[] = {
        {"server status 1", [] { vudpeer::ShmScript s; s.serverStatus = 1; return s; }(),
         SHM_RC_FAILED},
        {"copy protocol, server status 1",
         [] { vudpeer::ShmScript s; s.serverStatus = 1; s.capability = 2; return s; }(),
         SHM_RC_FAILED},
    };
    size_t released = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        side.setScript(c.script);
        Sess_o *s = session(3);
        ASSERT_EQ(0, s->sessInit());
        EXPECT_EQ(c.expected, s->sessOpen());
        EXPECT_EQ(nullptr, shmTransportOf(s->comm));
        delete_SessionObject(s);
        ASSERT_TRUE(side.waitForReleased(++released, 5s));
        auto setup = side.setups().back();
        EXPECT_EQ(1u, setup.clientStatus);
        expectNothingLeft(setup);
    }
}

// A server that takes the set-up connection and never greets fails the
// open after the set-up time-out (here the test flag's second) instead of
// holding the client for ever.  The listener goes away after a few seconds
// in any case, so a client without the time-out cannot hang the test.
TEST_F(ShmSession, SilentServerFailsTheOpenAfterTheSetUpTimeOut) {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(listener, 4)); // connections complete, nobody accepts
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len));
    options->shmport = ntohs(a.sin_port);
    TestFlag saved = TEST_POLLTIMEOUT;
    TEST_POLLTIMEOUT.set = 1;
    TEST_POLLTIMEOUT.number = 1;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 80 && !done; ++i)
            std::this_thread::sleep_for(100ms);
        shutdown(listener, SHUT_RDWR);
    });
    Sess_o *s = session(3);
    ASSERT_EQ(0, s->sessInit());
    auto start = std::chrono::steady_clock::now();
    int rc = s->sessOpen();
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    watchdog.join();
    TEST_POLLTIMEOUT = saved;
    close(listener);
    EXPECT_EQ(SHM_RC_FAILED, rc);
    EXPECT_LT(took, 5s);
    EXPECT_EQ(nullptr, shmTransportOf(s->comm));
    delete_SessionObject(s);
}

// Descriptors that name bytes outside the segment are refused: the session
// fails instead of reading another process's memory.
TEST_F(ShmSession, DescriptorsOutsideTheSegmentFailTheSession) {
    for (uint8_t capability : {uint8_t(0x06), uint8_t(0x02)}) {
        SCOPED_TRACE(int(capability));
        vudpeer::ShmScript script;
        script.capability = capability;
        script.badDescriptors = true;
        side.setScript(script);
        Sess_o *s = session(3);
        int rc = Logon(s);
        EXPECT_LT(rc, -49);
        EXPECT_NE(sSignedOn, s->state);
        delete_SessionObject(s);
    }
    ASSERT_TRUE(side.waitForReleased(2, 10s));
    for (const auto &setup : side.setups())
        expectNothingLeft(setup);
}

// The server asks that the client's segment be given to a user it names;
// the segment goes only to the user the kernel reports for the server.
TEST_F(ShmSession, SegmentIsNotGivenToAUserTheServerNames) {
    vudpeer::ShmScript script;
    script.ownerUid = 4242;
    side.setScript(script);
    Sess_o *s = session(3);
    ASSERT_EQ(0, Logon(s));
    auto setup = side.setups().back();
    ASSERT_EQ(4u, setup.protocol);
    struct shmid_ds ds;
    ASSERT_EQ(0, shmctl(setup.clientSegment, IPC_STAT, &ds));
    EXPECT_EQ(getuid(), ds.shm_perm.uid);
    EXPECT_EQ(0600u, ds.shm_perm.mode & 0777);
    delete_SessionObject(s);
}

TEST_F(ShmSession, CloseWithoutHandshakeRemovesTheQueues) {
    vudpeer::ShmScript script;
    script.closeHandshake = false;
    side.setScript(script);
    Sess_o *s = session(3);
    ASSERT_EQ(0, Logon(s));
    auto setup = side.setups().back();
    auto start = std::chrono::steady_clock::now();
    s->sessClose();
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 4500ms);
    for (int q : setup.queues)
        EXPECT_FALSE(listed("/proc/sysvipc/msg", q)) << "queue " << q;
    delete_SessionObject(s);
    ASSERT_TRUE(side.waitForReleased(1, 5s));
    expectNothingLeft(side.setups().back());
}

// A server that names the key of a queue another user made gets no use
// of it: the set-up fails, and the queue is neither used nor removed.
TEST_F(ShmSession, QueuesOfOtherUsersAreNotTaken) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make a queue as another user";
    const key_t key = 0x5A3C0001 + getpid() % 1000;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(msgget(key, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status)) << "the other user's queue could not be made";
    const int foreign = msgget(key, 0);
    ASSERT_GE(foreign, 0);
    for (uint8_t capability : {uint8_t(0x06), uint8_t(0x02)}) {
        SCOPED_TRACE(int(capability));
        vudpeer::ShmScript script;
        script.capability = capability;
        script.foreignQueueKey = key;
        side.setScript(script);
        Sess_o *s = session(3);
        ASSERT_EQ(0, s->sessInit());
        EXPECT_EQ(SHM_RC_FAILED, s->sessOpen());
        delete_SessionObject(s);
        struct msqid_ds ds;
        ASSERT_EQ(0, msgctl(foreign, IPC_STAT, &ds)) << "the other user's queue is gone";
        EXPECT_EQ(0u, ds.msg_qnum);
    }
    msgctl(foreign, IPC_RMID, nullptr);
    ASSERT_TRUE(side.waitForReleased(2, 5s));
    for (const auto &setup : side.setups())
        expectNothingLeft(setup);
}

// A client that may not attach the server's segment gets -452.
TEST_F(ShmSession, SegmentWithoutPermissionIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the client as another user";
    vudpeer::ShmScript script;
    script.capability = 0x02;
    script.shareSegment = false;
    side.setScript(script);
    Sess_o *s = session(3);
    ASSERT_EQ(0, s->sessInit());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(s->sessOpen() == SHM_RC_ACCESS ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    delete_SessionObject(s);
    ASSERT_TRUE(side.waitForReleased(1, 5s));
    auto setup = side.setups().back();
    EXPECT_EQ(65534, setup.kernelUid);
    EXPECT_EQ(1u, setup.clientStatus);
    expectNothingLeft(setup);
}

} // namespace
