// Socket functions on real loopback sockets (127.0.0.1 and ::1, ephemeral
// ports only).
#include "platform/sockets.h"
#include "platform/tcp_host_functions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include "messages/tests/trace_fixture.h"
#include "options/global_options.h"
#include "options/option_table.h"

namespace {

using Clock = std::chrono::steady_clock;

// The cast cuts off fractions of a millisecond, and a wait may end slightly early, so the lower
// bounds in the timing tests sit 10 ms below the nominal time, such as 190 for a wait of 200.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// F_GETFD fails with EBADF for a closed number. Numbers are reused, so the answer only tells about
// a close if nothing has been opened since.
bool isOpen(int fd) {
    return fcntl(fd, F_GETFD) != -1;
}

// Probes once by binding a socket to ::1 with port 0 and keeps the result for the process: -1
// means not yet asked, then 0 or 1. A system without IPv6 may fail at socket() or only at bind(),
// and both give 0.
bool ipv6Loopback() {
    static int answer = -1;
    if (answer < 0) {
        int s = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        answer = s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (s >= 0)
            close(s);
    }
    return answer == 1;
}

// GTEST_SKIP returns from the function it stands in, so this must be used directly in a test body
// or SetUp; inside a helper only the helper would end. The do/while makes it a single statement.
#define REQUIRE_IPV6()                                                                             \
    do {                                                                                           \
        if (!ipv6Loopback())                                                                       \
            GTEST_SKIP() << "::1 is not available here";                                           \
    } while (0)

// Loopback address of a family with the given port (network order).
sockaddr_in v4Address(uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = port;
    return a;
}

sockaddr_in6 v6Address(uint16_t port = 0) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = port;
    return a;
}

// A connected TCP pair over the loopback of one family, made with the plain
// socket calls so that the functions under test only see finished sockets.
struct Pair {
    // -1 means nothing to close. The pair owns both descriptors, so a test that closes one by
    // other means must set its field back to -1, or the destructor closes a number that may by
    // then belong to something else.
    int a = -1, b = -1;
    ~Pair() {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
};

// The listener is bound to port 0 and getsockname then overwrites addr with the port the kernel
// chose, which is where connect goes. The kernel completes the connection from the backlog, so
// connect and accept can run one after the other in one thread. The ASSERT macros return only from
// this function, hence ASSERT_NO_FATAL_FAILURE around the calls.
void connectPair(int family, Pair &p) {
    int l = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(l, 0);
    sockaddr_storage addr{};
    socklen_t len;
    if (family == AF_INET) {
        sockaddr_in a = v4Address();
        memcpy(&addr, &a, sizeof a);
        len = sizeof a;
    } else {
        sockaddr_in6 a = v6Address();
        memcpy(&addr, &a, sizeof a);
        len = sizeof a;
    }
    ASSERT_EQ(0, bind(l, reinterpret_cast<sockaddr *>(&addr), len));
    ASSERT_EQ(0, listen(l, 1));
    ASSERT_EQ(0, getsockname(l, reinterpret_cast<sockaddr *>(&addr), &len));
    p.a = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(p.a, 0);
    ASSERT_EQ(0, connect(p.a, reinterpret_cast<sockaddr *>(&addr), len));
    p.b = accept(l, nullptr, nullptr);
    close(l);
    ASSERT_GE(p.b, 0);
}

// Both descriptors are set to -1 after the zeroing because 0 is a valid descriptor. useV4 and
// useV6 stay 0, so the caller has to set the flag as well as the descriptor before the socket
// functions act on it.
Comm_p newComm() {
    Comm_p c;
    memset(&c, 0, sizeof c);
    c.sock = c.sock6 = -1;
    psLoadSocketFunctions(&c);
    return c;
}

// MSG_PEEK leaves the byte in the queue for later reads, and MSG_DONTWAIT turns an empty queue
// into -1 instead of a wait. End of stream gives 0 and so counts as no data.
bool hasPendingData(int fd) {
    char ch;
    return recv(fd, &ch, 1, MSG_DONTWAIT | MSG_PEEK) == 1;
}

// The value stays -1 when the query fails, so a failure can't pass for an option that is on.
int intOption(int fd, int level, int name) {
    int v = -1;
    socklen_t l = sizeof v;
    getsockopt(fd, level, name, &v, &l);
    return v;
}

// The port is returned in network order, ready to be put into an address. 0 stands for a failed
// query and also for a socket that is not bound, which the bind test relies on.
uint16_t boundPort(int fd) {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l) != 0)
        return 0;
    return a.ss_family == AF_INET ? reinterpret_cast<sockaddr_in *>(&a)->sin_port
                                  : reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port;
}

} // namespace

// ---- the call table ----

TEST(SocketTable, LoadFillsEverySlotButTheUnusedOne) {
    Comm_p c;
    memset(&c, 0, sizeof c);
    // A marker value: loading the table must leave the last error alone, which the final check
    // confirms.
    c.lastError = 42;
    EXPECT_EQ(0, psLoadSocketFunctions(&c));
    EXPECT_EQ(1u, c.socketFunctionsLoaded);

    // The copy starts at sysAccept and takes 39 pointers, so it depends on the table's fields
    // lying next to each other in Comm_p. The structure was zeroed, so a null entry is one that
    // the load did not fill. The one expected is at index 15 + 15 + 4 = 34, counted from 0; adding
    // or moving a slot means changing these numbers.
    void *slots[39];
    memcpy(slots, &c.sysAccept, sizeof slots);
    const int unused = 34; // after 15 calls, 15 wrappers and 4 resolver calls
    for (int i = 0; i < 39; ++i)
        EXPECT_EQ(i == unused, slots[i] == nullptr) << "slot " << i;

    EXPECT_EQ(&c.unusedSlot, reinterpret_cast<void **>(&c.sysAccept) + unused);
    EXPECT_EQ(c.sysRecv, static_cast<sockRecvFn>(::recv));
    EXPECT_EQ(c.tcpRecv, psTcpRecv);
    EXPECT_EQ(c.tcpSelect, psTcpSelect);
    EXPECT_EQ(c.tcpSetV6Only, psTcpSetSockOptV6ONLY);
    EXPECT_EQ(c.getHostByName, static_cast<sockGethostbynameFn>(::gethostbyname));
    EXPECT_EQ(nullptr, c.getValue) << "the value query is the method's";
    EXPECT_EQ(42, c.lastError);
}

TEST(SocketTable, TcpLayerDataIsZeroedOnceAndEndClearsTheSecondWord) {
    tcpGlobalData_t global{};
    ASSERT_EQ(0, psTcpInit(&global, 1));
    ASSERT_NE(nullptr, global.privateData);
    tcpPrivateData_t *data = global.privateData;
    // Nonzero marks in both words show what later calls do to them: the second init must keep 7
    // and 9, and the end call must clear only the 9.
    data->word[0] = 7;
    data->word[1] = 9;

    tcpGlobalData_t again{}; // the session layer clears its data before each init
    ASSERT_EQ(0, psTcpInit(&again, 6));
    EXPECT_EQ(data, again.privateData);
    EXPECT_EQ(7u, data->word[0]) << "only the first call of the process zeroes";
    EXPECT_EQ(9u, data->word[1]);

    EXPECT_EQ(0, psTcpEnd(&again));
    EXPECT_EQ(7u, data->word[0]);
    EXPECT_EQ(0u, data->word[1]);
    // The data belong to the process and not to this test, and psTcpEnd leaves the first word as
    // it is, so the mark is removed by hand.
    data->word[0] = 0;

    // Ending a layer that was never initialised, with a null data pointer, still succeeds.
    tcpGlobalData_t never{};
    EXPECT_EQ(0, psTcpEnd(&never));
}

TEST(SocketTable, SmallFunctions) {
    // The bytes are compared as they lie in memory, so the check for network order holds whatever
    // the byte order of the host.
    uint16_t n = pshtons(0x1234);
    unsigned char bytes[2];
    memcpy(bytes, &n, 2);
    EXPECT_EQ(0x12, bytes[0]);
    EXPECT_EQ(0x34, bytes[1]);

    // Requests are brought into the range from minimum to maximum: 10 is raised to 32, 4096 is cut
    // to 2048 and 100 stays. A request of 0 is the exception and stays 0 instead of being raised
    // to the minimum.
    struct {
        int requested, minimum, maximum, allowed;
    } windows[] = {{10, 32, 2048, 32},     {4096, 32, 2048, 2048}, {100, 32, 2048, 100},
                   {2048, 32, 2048, 2048}, {32, 32, 2048, 32},     {0, 0, 2048, 0}};
    for (auto &w : windows) {
        int out = -1;
        psGetAllowedTcpWindowSize(w.requested, w.minimum, w.maximum, &out);
        EXPECT_EQ(w.allowed, out) << "requested " << w.requested;
    }

    char name[64] = "";
    EXPECT_EQ(-1, psTcpGetnameforIP("127.0.0.1", name));
}

namespace {
// Takes the place of the connection's value query. A plain function pointer carries no object, so
// the count, the last kind and the answer to give are static, and each case has to reset them. The
// buffer is written only when the answer is nonzero.
struct ValueQuery {
    static int calls, lastKind, answer;
    static int query(Comm_p *, uint8_t kind, void *buffer) {
        ++calls;
        lastKind = kind;
        if (answer)
            strcpy(static_cast<char *>(buffer), "127.0.0.1");
        return answer;
    }
};
int ValueQuery::calls, ValueQuery::lastKind, ValueQuery::answer;
} // namespace

TEST(SocketTable, IpStringAsksKindFourForAHostNameAndFiveForTheSocket) {
    Comm_p c = newComm();
    c.getValue = ValueQuery::query;
    // The buffer is input as well as output: what it holds before the call selects the kind.
    // "serverhost" leads to kind 4 and an empty string to kind 5. The query's nonzero answer
    // becomes return code 0, and its 0 becomes -1.
    struct {
        const char *before;
        int answer, kind, rc;
    } cases[] = {{"serverhost", 1, 4, 0}, {"", 1, 5, 0}, {"serverhost", 0, 4, -1}, {"", 0, 5, -1}};
    for (auto &k : cases) {
        SCOPED_TRACE(std::string("buffer '") + k.before + "' answer " + std::to_string(k.answer));
        char buffer[64];
        strcpy(buffer, k.before);
        ValueQuery::calls = 0;
        ValueQuery::answer = k.answer;
        EXPECT_EQ(k.rc, psTcpGetIpString(&c, buffer));
        EXPECT_EQ(1, ValueQuery::calls);
        EXPECT_EQ(k.kind, ValueQuery::lastKind);
    }
    c.getValue = nullptr;
    char buffer[64] = "";
    EXPECT_EQ(-1, psTcpGetIpString(&c, buffer)) << "a method without a value query";
}

// ---- a whole conversation through the table, over each family ----

class Conversation : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() == AF_INET6 && !ipv6Loopback())
            GTEST_SKIP() << "::1 is not available here";
    }
    // Stores the descriptor and sets the flag of the tested family even if the socket call failed
    // and fd is -1, so callers check fd() before going on.
    static void use(Comm_p &c, int fd) {
        if (GetParam() == AF_INET6) {
            c.sock6 = fd;
            c.useV6 = 1;
        } else {
            c.sock = fd;
            c.useV4 = 1;
        }
    }
    static int fd(const Comm_p &c) { return GetParam() == AF_INET6 ? c.sock6 : c.sock; }
};

TEST_P(Conversation, ListenConnectAcceptSendReceiveClose) {
    const int family = GetParam();
    Comm_p server = newComm();
    use(server, server.tcpSocket(&server, family, SOCK_STREAM, 0));
    ASSERT_GE(fd(server), 0);
    int on = 1;
    ASSERT_EQ(0, server.tcpSetsockopt(&server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    sockaddr_in a4 = v4Address();
    sockaddr_in6 a6 = v6Address();
    // Both addresses are passed for either family; the use flags in the connection decide which of
    // them is bound. The same holds for the connect below.
    ASSERT_EQ(0, server.tcpBind(&server, &a4, sizeof a4, &a6, sizeof a6));
    ASSERT_EQ(0, server.tcpListen(&server, 4));

    sockaddr_in name4{};
    sockaddr_storage name6{};
    // Starts at 0 on purpose: the call itself has to set the length to that of the family's
    // address structure.
    socklen_t len = 0;
    ASSERT_EQ(0, server.tcpGetsockname(&server, &name4, &len, &name6));
    uint16_t port;
    if (family == AF_INET) {
        EXPECT_EQ(sizeof(sockaddr_in), len);
        port = name4.sin_port;
    } else {
        EXPECT_EQ(sizeof(sockaddr_in6), len);
        ASSERT_EQ(AF_INET6, name6.ss_family);
        port = reinterpret_cast<sockaddr_in6 *>(&name6)->sin6_port;
    }
    ASSERT_NE(0, port);

    Comm_p client = newComm();
    // The 0 expected after the connect can then only come from a successful call that resets the
    // last error, not from the zeroed structure.
    client.lastError = -1;
    use(client, client.tcpSocket(&client, family, SOCK_STREAM, 0));
    ASSERT_GE(fd(client), 0);
    a4 = v4Address(port);
    a6 = v6Address(port);
    ASSERT_EQ(0, client.tcpConnect(&client, &a4, sizeof a4, &a6, sizeof a6));
    EXPECT_EQ(0, psTcpGetLastError(&client));

    Comm_p accepted = newComm();
    sockaddr_in peer4{};
    sockaddr_in6 peer6{};
    socklen_t peer4Len = sizeof peer4, peer6Len = sizeof peer6;
    // The first argument is the listening connection and the second the one being set up, but the
    // new descriptor comes back as the return value and has to be stored by the caller. The
    // connect has already completed, so this does not block. The peer's port must equal the
    // client's own local port.
    use(accepted, server.tcpAccept(&server, &accepted, &peer4, &peer4Len, &peer6, &peer6Len));
    ASSERT_GE(fd(accepted), 0);
    EXPECT_EQ(boundPort(fd(client)), family == AF_INET ? peer4.sin_port : peer6.sin6_port);

    ASSERT_EQ(0, client.tcpSetsockopt(&client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
    int value = 0;
    socklen_t valueLen = sizeof value;
    ASSERT_EQ(0, client.tcpGetsockopt(&client, IPPROTO_TCP, TCP_NODELAY, &value, &valueLen));
    EXPECT_EQ(1, value);

    EXPECT_EQ(1, psIsSocketReady(&client, sessSending, 1, 0, 0));
    ASSERT_EQ(5, client.tcpSend(&client, "hello", 5, 0));
    EXPECT_EQ(1, psIsSocketReady(&accepted, sessReceiving, 2, 0, 0));
    // FIONREAD only counts the waiting bytes, so all five are still there for the receive. The
    // receive buffer is zeroed and longer than the data, which gives the string comparison its
    // terminator.
    int pending = 0;
    EXPECT_EQ(0, accepted.tcpIoctl(&accepted, FIONREAD, &pending, sizeof pending));
    EXPECT_EQ(5, pending);
    char buffer[16] = {};
    ASSERT_EQ(5, accepted.tcpRecv(&accepted, buffer, sizeof buffer, 0));
    EXPECT_STREQ("hello", buffer);

    // The name calls are given different starting lengths: tcpGetsockname got 0 for both families,
    // while here IPv6 gets the full buffer size and IPv4 gets 0. The port check shows that the
    // peer's address is filled in for both.
    len = family == AF_INET6 ? sizeof name6 : 0;
    ASSERT_EQ(0, client.tcpGetpeername(&client, &name4, &len, &name6));
    EXPECT_EQ(port, family == AF_INET ? name4.sin_port
                                      : reinterpret_cast<sockaddr_in6 *>(&name6)->sin6_port);

    // The numbers are copied before closing, so the checks below do not depend on what the close
    // leaves in the connections.
    const int fds[] = {fd(client), fd(accepted), fd(server)};
    EXPECT_EQ(0, client.tcpClosesocket(&client));
    EXPECT_EQ(0, accepted.tcpClosesocket(&accepted));
    EXPECT_EQ(0, server.tcpClosesocket(&server));
    for (int f : fds)
        EXPECT_FALSE(isOpen(f)) << "descriptor " << f;
}

TEST_P(Conversation, RefusedConnectIsRecordedAsLastError) {
    const int family = GetParam();
    // A bound socket that does not listen refuses connections.
    int bound = socket(family, SOCK_STREAM, 0);
    ASSERT_GE(bound, 0);
    sockaddr_in a4 = v4Address();
    sockaddr_in6 a6 = v6Address();
    ASSERT_EQ(0, family == AF_INET ? bind(bound, reinterpret_cast<sockaddr *>(&a4), sizeof a4)
                                   : bind(bound, reinterpret_cast<sockaddr *>(&a6), sizeof a6));
    // Only the address of the tested family is used, so one assignment serves both. The socket
    // stays open to the end of the test and thereby keeps its port reserved.
    a4.sin_port = a6.sin6_port = boundPort(bound);

    Comm_p c = newComm();
    use(c, socket(family, SOCK_STREAM, 0));
    // A connect does not give EDOM, so the ECONNREFUSED seen afterwards must come from this call.
    // It has to be in errno as well as in the connection when the function returns.
    errno = EDOM;
    EXPECT_EQ(-1, psTcpConnect(&c, &a4, sizeof a4, &a6, sizeof a6));
    EXPECT_EQ(ECONNREFUSED, errno);
    EXPECT_EQ(ECONNREFUSED, c.lastError);
    EXPECT_EQ(ECONNREFUSED, psTcpGetLastError(&c));

    // psGetTcpErrno stores the current errno in the connection as well as returning it, so EPIPE
    // replaces the ECONNREFUSED recorded by the connect.
    errno = EPIPE;
    EXPECT_EQ(EPIPE, psGetTcpErrno(&c));
    EXPECT_EQ(EPIPE, psTcpGetLastError(&c));
    close(fd(c));
    close(bound);
}

TEST_P(Conversation, ShutDownEndsTheStreamButKeepsTheDescriptor) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(connectPair(GetParam(), p));
    Comm_p c = newComm();
    use(c, p.a);
    // Unlike tcpClosesocket this leaves the descriptor open, so the pair's destructor is still the
    // one to close it. The peer sees the end of the stream: the socket turns readable and recv
    // returns 0.
    psTcpShutDown(&c);
    EXPECT_EQ(1, c.shutDown);
    EXPECT_TRUE(isOpen(p.a));
    Comm_p peer = newComm();
    use(peer, p.b);
    EXPECT_EQ(1, psIsSocketReady(&peer, sessReceiving, 1, 0, 0)) << "end of stream is readable";
    char ch;
    EXPECT_EQ(0, recv(p.b, &ch, 1, 0));
}

INSTANTIATE_TEST_SUITE_P(Families, Conversation, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto &info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

// ---- a connection with both sockets in use ----

class BothInUse : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_IPV6();
        ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET, p4));
        ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET6, p6));
        c = newComm();
        c.sock = p4.a;
        c.sock6 = p6.a;
        c.useV4 = c.useV6 = 1;
    }
    // The pairs own the descriptors and c only borrows one end of each. The b ends stay outside
    // the connection, so a test can see which socket a call used.
    Pair p4, p6;
    Comm_p c;
};

// With both flags set, a call that works on a single socket picks the IPv6 one. Different amounts
// are queued on the two, 4 bytes and 3, so the count from the ioctl already tells which was asked.
TEST_F(BothInUse, SingleSocketCallsUseTheIPv6Socket) {
    ASSERT_EQ(3, psTcpSend(&c, "six", 3, 0));
    EXPECT_TRUE(hasPendingData(p6.b));
    EXPECT_FALSE(hasPendingData(p4.b));

    ASSERT_EQ(4, send(p4.b, "four", 4, 0));
    ASSERT_EQ(3, send(p6.b, "six", 3, 0));
    int pending = 0;
    ASSERT_EQ(0, psTcpIoctl(&c, FIONREAD, &pending, sizeof pending));
    EXPECT_EQ(3, pending);
    char buffer[8] = {};
    ASSERT_EQ(3, psTcpRecv(&c, buffer, sizeof buffer, 0));
    EXPECT_STREQ("six", buffer);
    EXPECT_TRUE(hasPendingData(p4.a)) << "the IPv4 socket was not read";
}

// The wait has to look at the same socket as psTcpRecv. If it answered for the IPv4 data, a caller
// would go on to a receive on the empty IPv6 socket and hang there.
TEST_F(BothInUse, ReadinessWaitsOnTheSocketThatReceiveUses) {
    ASSERT_EQ(4, send(p4.b, "four", 4, 0));
    auto start = Clock::now();
    EXPECT_EQ(0, psIsSocketReady(&c, sessReceiving, 0, 200, 0))
        << "data on the IPv4 socket only: receive would block";
    EXPECT_GE(msSince(start), 190);

    ASSERT_EQ(3, send(p6.b, "six", 3, 0));
    EXPECT_EQ(1, psIsSocketReady(&c, sessReceiving, 1, 0, 0));
}

TEST_F(BothInUse, OptionsAndCloseActOnBothSockets) {
    int on = 1;
    ASSERT_EQ(0, psTcpSetsockopt(&c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on));
    EXPECT_EQ(1, intOption(p4.a, IPPROTO_TCP, TCP_NODELAY));
    EXPECT_EQ(1, intOption(p6.a, IPPROTO_TCP, TCP_NODELAY));

    int value = 0;
    socklen_t len = sizeof value;
    EXPECT_EQ(0, psTcpGetsockopt(&c, IPPROTO_TCP, TCP_NODELAY, &value, &len));
    EXPECT_EQ(1, value);

    EXPECT_EQ(0, psTcpClosesocket(&c));
    EXPECT_FALSE(isOpen(p4.a));
    EXPECT_FALSE(isOpen(p6.a));
    // Both were closed through the connection, so the pairs must not close these numbers again.
    p4.a = p6.a = -1;
}

TEST(BothInUseBind, BindsBothAndReportsAFailureOfEither) {
    REQUIRE_IPV6();
    struct {
        const char *name;
        bool badV4, badV6;
        int rc;
    } cases[] = {
        {"both bind", false, false, 0},
        {"IPv4 fails", true, false, -1},
        {"IPv6 fails, IPv4 binds", false, true, -1},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        Comm_p c = newComm();
        c.sock = socket(AF_INET, SOCK_STREAM, 0);
        c.sock6 = socket(AF_INET6, SOCK_STREAM, 0);
        ASSERT_GE(c.sock, 0);
        ASSERT_GE(c.sock6, 0);
        c.useV4 = c.useV6 = 1;
        sockaddr_in a4 = v4Address();
        sockaddr_in6 a6 = v6Address();
        // An address of the wrong family fails with EINVAL or EAFNOSUPPORT.
        if (k.badV4)
            a4.sin_family = AF_UNIX;
        if (k.badV6)
            a6.sin6_family = AF_UNIX;
        errno = 0;
        EXPECT_EQ(k.rc, psTcpBind(&c, &a4, sizeof a4, &a6, sizeof a6));
        if (k.rc) {
            EXPECT_NE(0, errno);
        }
        // An unbound socket reports port 0. In the case where IPv4 fails, the call returns -1 and
        // yet the IPv6 socket has a port: a failure on the first socket does not keep the second
        // from being bound.
        EXPECT_EQ(!k.badV4, boundPort(c.sock) != 0);
        EXPECT_EQ(!k.badV6, boundPort(c.sock6) != 0);
        EXPECT_EQ(0, psTcpClosesocket(&c));
    }
}

// With neither flag set these calls succeed without touching the descriptors of -1.
// psIsSocketReady differs: it refuses such a connection with EBADF.
TEST(BothInUseBind, NoSocketInUseDoesNothing) {
    Comm_p c = newComm();
    sockaddr_in a4 = v4Address();
    sockaddr_in6 a6 = v6Address();
    int on = 1;
    EXPECT_EQ(0, psTcpBind(&c, &a4, sizeof a4, &a6, sizeof a6));
    EXPECT_EQ(0, psTcpSetsockopt(&c, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on));
    EXPECT_EQ(0, psTcpClosesocket(&c));
}

TEST(SocketOptions, FailureOnTheOnlySocketIsReturned) {
    Comm_p c = newComm();
    c.sock = socket(AF_INET, SOCK_STREAM, 0);
    c.useV4 = 1;
    // 99999 is not a socket option, so the system answers ENOPROTOOPT, and errno must still hold
    // that value when the wrapper returns.
    int on = 1;
    EXPECT_EQ(-1, psTcpSetsockopt(&c, SOL_SOCKET, 99999, &on, sizeof on));
    EXPECT_EQ(ENOPROTOOPT, errno);
    int value;
    socklen_t len = sizeof value;
    EXPECT_EQ(-1, psTcpGetsockopt(&c, SOL_SOCKET, 99999, &value, &len));
    EXPECT_EQ(ENOPROTOOPT, errno);
    close(c.sock);
}

TEST(SocketOptions, V6OnlyIsSetOnTheIPv6Socket) {
    REQUIRE_IPV6();
    Comm_p c = newComm();
    c.sock6 = socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(c.sock6, 0);
    c.useV6 = 1;
    // The option is switched off first because the system default may already be on, and then the
    // check would pass even if the call did nothing.
    int off = 0;
    ASSERT_EQ(0, setsockopt(c.sock6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off));
    EXPECT_EQ(0, c.tcpSetV6Only(&c));
    EXPECT_EQ(1, intOption(c.sock6, IPPROTO_IPV6, IPV6_V6ONLY));
    close(c.sock6);
}

TEST(SocketOptions, HostNameOfANumericAddress) {
    Comm_p c = newComm();
    // A numeric address needs no name server, so the result does not depend on the network. It
    // comes back in network order.
    in_addr a{};
    ASSERT_EQ(0, c.tcpGethostbyname(&c, "127.0.0.1", &a));
    EXPECT_EQ(htonl(INADDR_LOOPBACK), a.s_addr);
}

// ---- non-blocking mode ----

TEST(NonBlocking, SetsTheSocketInUse) {
    Pair p4, p6;
    ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET, p4));
    ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET, p6)); // stands in for the IPv6 socket
    auto nonBlocking = [](int fd) { return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; };
    struct {
        const char *name;
        int useV4, useV6;
        bool v4Set, v6Set;
    } cases[] = {{"IPv4", 1, 0, true, false},
                 {"IPv6", 0, 1, false, true},
                 {"both: the IPv6 one", 1, 1, false, true},
                 {"neither", 0, 0, false, false}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        // Both sockets go back to blocking before each case, since the mode set by the case before
        // would otherwise still be there.
        for (int fd : {p4.a, p6.a})
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        Comm_p c = newComm();
        c.sock = p4.a;
        c.sock6 = p6.a;
        c.useV4 = k.useV4;
        c.useV6 = k.useV6;
        EXPECT_EQ(0, psTcpSetNonBlocking(&c));
        EXPECT_EQ(k.v4Set, nonBlocking(p4.a));
        EXPECT_EQ(k.v6Set, nonBlocking(p6.a));
    }

    // The flag says IPv4 but the descriptor is still -1, so the call fails with EBADF. With
    // neither flag set, as in the last case above, it succeeds and changes nothing.
    Comm_p none = newComm();
    none.useV4 = 1;
    EXPECT_EQ(-1, psTcpSetNonBlocking(&none));
    EXPECT_EQ(EBADF, errno);
}

TEST(NonBlocking, WantedForTheGuiAndOdbcProgramKindsOrWhenForced) {
    // The option object is reached through a global pointer. It is saved here and put back at the
    // end, because the object made below dies with this test.
    clientOptions *saved = optionsP;
    optionsP = nullptr;
    EXPECT_EQ(0, psUseNonBlockingSockets(0)) << "no option object yet";
    EXPECT_EQ(1, psUseNonBlockingSockets(1));

    clientOptions options(ctCLBackup, optionTable, 999, optSharedOptionTable);
    ASSERT_EQ(1, options.constructed);
    optionsP = &options;
    struct {
        cliType_t type;
        int wanted;
    } cases[] = {{ctCLBackup, 0},   {ctCLAdmin, 0}, {ctGUIBackup, 1}, {ctODBCDriver, 1},
                 {ctCLSpaceMGT, 0}, {ctCLAPI, 0},   {ctDICAD, 0}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.type);
        ASSERT_EQ(0, options.optSetClientType(k.type));
        EXPECT_EQ(k.wanted, psUseNonBlockingSockets(0));
        // A nonzero argument forces the answer for each program kind, and the result is exactly 1
        // even for 7.
        EXPECT_EQ(1, psUseNonBlockingSockets(7));
    }
    optionsP = saved;
}

TEST(Select, PassesThroughAndRefusesCountsBeyondTheSets) {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET, p));
    Comm_p c = newComm();
    fd_set w;
    FD_ZERO(&w);
    FD_SET(p.a, &w);
    timeval tv{1, 0};
    EXPECT_EQ(1, psTcpSelect(&c, p.a + 1, nullptr, &w, nullptr, &tv));
    EXPECT_TRUE(FD_ISSET(p.a, &w));

    fd_set r;
    FD_ZERO(&r);
    // An fd_set has room for FD_SETSIZE descriptors, and the count is the highest descriptor plus
    // one. FD_SETSIZE + 1 would therefore mean reading past the end of the set.
    EXPECT_EQ(-1, psTcpSelect(&c, FD_SETSIZE + 1, &r, nullptr, nullptr, &tv));
    EXPECT_EQ(EINVAL, errno);
}

// ---- the readiness wait ----

class Readiness : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET, p));
        c = newComm();
        c.sock = p.a;
        c.useV4 = 1;
        // The flag is shared by the whole process, so TearDown puts it back; otherwise the bound
        // set by one test would also cut short the endless waits of later ones.
        saved = TEST_POLLTIMEOUT;
    }
    void TearDown() override { TEST_POLLTIMEOUT = saved; }
    Pair p;
    Comm_p c;
    TestFlag saved;
};

TEST_F(Readiness, TimeOutCountsOnlyTheMillisecondsBelowOneSecond) {
    // The wait is sec * 1000 + ms % 1000. For 0 s and 1300 ms that is 300 ms, and for 1 s and 1000
    // ms it is 1000 ms. The upper margin of 400 ms allows for a busy machine and still lies below
    // the 1300 and 2000 ms that a plain sum would give.
    struct {
        unsigned sec, ms;
        long long expected;
    } cases[] = {{0, 300, 300}, {0, 1300, 300}, {1, 1000, 1000}};
    for (auto &k : cases) {
        SCOPED_TRACE(std::to_string(k.sec) + " s " + std::to_string(k.ms) + " ms");
        auto start = Clock::now();
        EXPECT_EQ(0, psIsSocketReady(&c, sessReceiving, k.sec, k.ms, 0));
        long long took = msSince(start);
        EXPECT_GE(took, k.expected - 10);
        EXPECT_LT(took, k.expected + 400);
    }
}

TEST_F(Readiness, ReadyAtOnceForSendingAndWhenDataWait) {
    auto start = Clock::now();
    EXPECT_EQ(1, psIsSocketReady(&c, sessSending, 5, 0, 0));
    ASSERT_EQ(1, send(p.b, "x", 1, 0));
    EXPECT_EQ(1, psIsSocketReady(&c, sessReceiving, 5, 0, 0));
    EXPECT_LT(msSince(start), 1000);
}

TEST_F(Readiness, WaitForeverEndsWhenDataArrive) {
    // The thread uses the fixture's pair and must be joined before the test ends. The checks in
    // between are EXPECT and not ASSERT, because an early return would destroy a joinable thread
    // and terminate the process.
    std::thread writer([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        send(p.b, "x", 1, 0);
    });
    auto start = Clock::now();
    EXPECT_EQ(1, psIsSocketReady(&c, sessReceiving, 0, 10, 1));
    EXPECT_GE(msSince(start), 140) << "the short time-out does not apply when waiting forever";
    writer.join();
}

TEST_F(Readiness, PollTimeoutFlagBoundsOnlyTheEndlessWait) {
    // The number counts seconds: an endless wait now ends after about 1000 ms. The second wait,
    // 200 ms without waitForever, must stay below 700 ms, which shows that the flag did not
    // stretch it to a second.
    TEST_POLLTIMEOUT.set = 1;
    TEST_POLLTIMEOUT.number = 1;
    auto start = Clock::now();
    EXPECT_EQ(0, psIsSocketReady(&c, sessReceiving, 0, 0, 1));
    long long took = msSince(start);
    EXPECT_GE(took, 990);
    EXPECT_LT(took, 1500);

    start = Clock::now();
    EXPECT_EQ(0, psIsSocketReady(&c, sessReceiving, 0, 200, 0));
    took = msSince(start);
    EXPECT_GE(took, 190);
    EXPECT_LT(took, 700) << "without waitForever the given time-out holds";
}

namespace {
std::atomic<int> interrupts;
// A handler has to be installed because the default action of SIGUSR2 ends the process.
void countInterrupt(int) {
    ++interrupts;
}
} // namespace

TEST_F(Readiness, InterruptedPollStartsAgainWithTheFullTimeOut) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = countInterrupt;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR2, &sa, &old));
    sigset_t unblock, oldMask;
    sigemptyset(&unblock);
    sigaddset(&unblock, SIGUSR2);
    // A blocked signal would stay pending and never interrupt the poll, so it is unblocked in this
    // thread, whose old mask is put back afterwards.
    pthread_sigmask(SIG_UNBLOCK, &unblock, &oldMask);
    interrupts = 0;

    pthread_t self = pthread_self();
    std::thread interrupter([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        pthread_kill(self, SIGUSR2);
    });
    auto start = Clock::now();
    int rc = psIsSocketReady(&c, sessReceiving, 0, 300, 0);
    long long took = msSince(start);
    // The join guarantees that the signal has been sent before the old handler returns; a late one
    // could meet the default action. The checks come after the restoring so that a failure leaves
    // nothing changed.
    interrupter.join();
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR2, &old, nullptr);

    EXPECT_EQ(0, rc);
    EXPECT_EQ(1, interrupts.load());
    // The interruption is recorded in the connection even though the wait went on and ended as a
    // plain time-out.
    EXPECT_EQ(EINTR, c.lastError);
    EXPECT_GE(took, 440) << "150 ms before the signal, then the whole 300 ms again";
}

TEST_F(Readiness, RefusedWithoutWaiting) {
    struct {
        const char *name;
        int sock, sock6, useV4, useV6;
        int direction;
        int err;
    } cases[] = {
        {"IPv4 socket undefined", -1, p.a, 1, 0, sessReceiving, EBADF},
        {"IPv6 socket undefined", p.a, -1, 1, 1, sessSending, EBADF},
        {"nothing in use", -1, -1, 0, 0, sessReceiving, EBADF},
        {"direction 0", p.a, -1, 1, 0, 0, EINVAL},
        {"direction 3", p.a, -1, 1, 0, 3, EINVAL},
    };
    for (auto &k : cases) {
        SCOPED_TRACE(k.name);
        Comm_p d = newComm();
        d.sock = k.sock;
        d.sock6 = k.sock6;
        d.useV4 = k.useV4;
        d.useV6 = k.useV6;
        errno = 0;
        auto start = Clock::now();
        // Asks to wait forever, so a connection that was not refused at once would hang here or,
        // when sending, return 1.
        EXPECT_EQ(0, psIsSocketReady(&d, static_cast<sessFeedbackState_t>(k.direction), 0, 0, 1));
        EXPECT_EQ(k.err, errno);
        EXPECT_LT(msSince(start), 500);
    }
}

TEST_F(Readiness, HangUpOrInvalidOnlyIsNotReady) {
    // A descriptor number that is not open: poll answers POLLNVAL only.
    int spare = dup(p.a);
    ASSERT_GE(spare, 0);
    // Closing the copy leaves the pair's own descriptor open. The number must stay free until the
    // poll, so nothing may be opened in between.
    close(spare);
    c.sock = spare;
    auto start = Clock::now();
    EXPECT_EQ(0, psIsSocketReady(&c, sessReceiving, 0, 0, 1));
    EXPECT_LT(msSince(start), 500);
}

TEST_F(Readiness, DescriptorsAbove1023) {
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    // The copy is asked for at 2000 or above, and the limit must lie above the highest number in
    // use, hence some room. Only the soft limit is raised, which is allowed up to the hard one.
    const rlim_t need = 2100;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < need)
        GTEST_SKIP() << "cannot open descriptors above 2000 here";
    rlimit raised = old;
    if (raised.rlim_cur != RLIM_INFINITY && raised.rlim_cur < need)
        raised.rlim_cur = need;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    // The copy refers to the same connection as p.a, so a byte sent from p.b arrives on it. Its
    // number is beyond what an fd_set can hold, so the readiness wait must not depend on one.
    int high = fcntl(p.a, F_DUPFD, 2000);
    ASSERT_GE(high, 2000);
    c.sock = high;

    EXPECT_EQ(0, psIsSocketReady(&c, sessReceiving, 0, 50, 0));
    ASSERT_EQ(1, send(p.b, "x", 1, 0));
    EXPECT_EQ(1, psIsSocketReady(&c, sessReceiving, 1, 0, 0));
    EXPECT_EQ(1, psIsSocketReady(&c, sessSending, 1, 0, 0));
    close(high);
    setrlimit(RLIMIT_NOFILE, &old);
}

// ---- trace lines name the socket and its family ----

class SocketTrace : public TraceFixture {};

TEST_F(SocketTrace, LinesNameTheSocketInUse) {
    REQUIRE_IPV6();
    Pair p4, p6;
    ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET, p4));
    ASSERT_NO_FATAL_FAILURE(connectPair(AF_INET6, p6));
    ASSERT_EQ(trBegin(path("t.out").c_str(), 0), 0);
    // Everything is switched off first, along with prefixes and time stamps, so that the lines
    // expected below do not change from run to run. Only then are the two communication classes
    // turned on.
    ASSERT_EQ(trEnable("-ALL -PREFIX -TIMESTAMP", 0), 0);
    ASSERT_EQ(trEnable("COMM COMMDETAIL", 0), 0);

    Comm_p c = newComm();
    c.sock = p4.a;
    c.sock6 = p6.a;
    c.useV4 = c.useV6 = 1;
    ASSERT_EQ(2, psTcpSend(&c, "hi", 2, 0));
    int bogus = 5;
    EXPECT_EQ(-1, psTcpSetsockopt(&c, SOL_SOCKET, 99999, &bogus, sizeof bogus));
    ASSERT_EQ(1, send(p6.b, "x", 1, 0));
    EXPECT_EQ(1, psIsSocketReady(&c, sessReceiving, 1, 500, 0));
    // The trace is still open and its lines may sit in the stream's buffer, so they are flushed
    // before the file is read by name.
    fflush(traceObj->stream);
    std::string t = readFile(path("t.out"));

    // Looks for the text anywhere in the trace, so neither the order of the lines nor extra ones
    // matter. A failure prints the whole trace and lets the other lines be checked.
    auto has = [&](const std::string &line) {
        EXPECT_NE(std::string::npos, t.find(line)) << "missing: " << line << "\nin:\n" << t;
    };
    const std::string s4 = std::to_string(p4.a), s6 = std::to_string(p6.a);
    has("psTcpSend(): Sending to socket " + s6 + " (IPv6) -> rc=2, errno=0\n");
    has("psTcpSetsockopt(): Setting option on socket " + s6 +
        " (IPv6): optlevel=1, optname=99999, optval=5 \n");
    // The option is tried on both sockets: the line before names the IPv6 one, and this one
    // reports the failure on the IPv4 one.
    has("psTcpSetsockopt(): Socket option 99999 not set on socket " + s4 + " \n");
    // The number after usec is the third argument of the call, passed as 500. A line is expected
    // for each socket in use, although only the IPv6 one is reported ready.
    has("psIsSocketReady(): for RECEIVING on V6 socket " + s6 +
        ". bWaitForever(false), sec(1), usec(500)\n");
    has("psIsSocketReady(): for RECEIVING on v4 socket " + s4 +
        ". bWaitForever(false), sec(1), usec(500)\n");
    has("psIsSocketReady(): okay! Socket " + s6 + " (IPv6) is ready for RECEIVING\n");
}
