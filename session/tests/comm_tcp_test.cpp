// The TCP/IP method against the storage-server test peer on loopback, over
// IPv4 (method 1) and IPv6 (method 6).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "messages/log_file.h"
#include "messages/message_catalogue.h"
#include "messages/trace.h"
#include "options/global_options.h"
#include "options/option_table.h"
#include "platform/sockets.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/comm_tcp.h"
#include "session/tests/logged_test_dir.h"
#include "testing/peer/loopback.h"
#include "testing/peer/storage_peer.h"
#include "testing/scoped_env.h"

using namespace std::chrono_literals;
using vudpeer::Bytes;
using vudpeer::frameVerb;

namespace {

using sesstest::slurp;

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

Bytes bodyOf(size_t length, uint8_t seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes readExactly(int fd, size_t length) {
    Bytes b(length);
    size_t got = 0;
    while (got < length) {
        ssize_t n = recv(fd, b.data() + got, length - got, 0);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    b.resize(got);
    return b;
}

struct Family {
    uint16_t method;
    int family;
    const char *address;
    const char *name;
};

void PrintTo(const Family &f, std::ostream *os) {
    *os << f.name;
}

const Family kV4{1, AF_INET, "127.0.0.1", "IPv4"};
const Family kV6{6, AF_INET6, "::1", "IPv6"};

// One test directory with a trace file (communication class) and an error
// log, the message catalogue of the build, a running peer, and connection
// objects of the method under test.
class TcpMethod : public ::testing::TestWithParam<Family>, protected sesstest::LoggedTestDir {
protected:
    void SetUp() override {
        psSetThreadMode(1); // real locks: an abort comes from another thread
        openLogs("/tmp/comm_tcp_XXXXXX", "COMM -PREFIX -TIMESTAMP");
        ASSERT_FALSE(HasFatalFailure());

        commInitGlobalFuncTable();
        pool = VUDP_CREATE(64);
        ASSERT_GT(pool, 0);
        ASSERT_TRUE(peer.start());
        port = GetParam().family == AF_INET6 ? peer.port6() : peer.port4();
        if (port == 0)
            GTEST_SKIP() << "the test peer has no ::1 listener on this machine";
    }
    void TearDown() override {
        peer.stop();
        commGlobalTerminate();
        commInitGlobalFuncTable();
        if (pool > 0)
            VUDP_DESTROY(pool);
        closeLogs();
        psSetThreadMode(0);
    }

    // A connection object of the method with the options a session gives it.
    Comm_p *newConnection(uint16_t serverPort, int32_t buffSize = 32768) {
        Comm_p *c = commNewCommMethod(pool);
        EXPECT_NE(c, nullptr);
        EXPECT_EQ(commLoad(c, GetParam().method), 0);
        auto *info = reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(c));
        info->serverPort = serverPort;
        info->clientPort = 0;
        std::snprintf(info->serverAddress, sizeof info->serverAddress, "%s", GetParam().address);
        info->windowSize = 0;
        info->buffSize = buffSize;
        info->noDelay = 1;
        return c;
    }

    int writeAll(Comm_p *c, const Bytes &b) {
        return commWrite(c, const_cast<uint8_t *>(b.data()), static_cast<uint32_t>(b.size()));
    }

    std::string traceText() {
        trClose(0);
        return slurp(dir + "/trace.out");
    }
    int pool = 0;
    uint16_t port = 0;
    vudpeer::StoragePeer peer;
};

// Both header forms go out byte for byte as written; a scripted reply comes
// back through the exact-length read; the value query names the peer.
TEST_P(TcpMethod, OpensSendsBothHeaderFormsAndReadsTheReply) {
    const Bytes shortVerb = frameVerb(0x1D, bodyOf(40, 1));
    const Bytes extendedVerb = frameVerb(0x5300, bodyOf(70000, 2));
    const Bytes reply = frameVerb(0x1E, bodyOf(300, 3));
    peer.setReply(0x5300, {reply});

    Comm_p *c = newConnection(port);
    ASSERT_EQ(commOpen(c), 0);
    EXPECT_TRUE(c->isOpen);
    ASSERT_EQ(writeAll(c, shortVerb), 0);
    ASSERT_EQ(writeAll(c, extendedVerb), 0);
    ASSERT_EQ(commFlush(c, nullptr, 0), 0);

    Bytes got(reply.size());
    ASSERT_EQ(commRead(c, got.data(), 4), 0);
    ASSERT_EQ(commRead(c, got.data() + 4, static_cast<uint32_t>(reply.size() - 4)), 0);
    EXPECT_EQ(got, reply);

    ASSERT_TRUE(peer.waitForVerbs(2, 2s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_FALSE(rec[0].extended);
    EXPECT_EQ(rec[0].bytes, shortVerb);
    EXPECT_TRUE(rec[1].extended);
    EXPECT_EQ(rec[1].code, 0x5300u);
    EXPECT_EQ(rec[1].bytes, extendedVerb);
    EXPECT_TRUE(peer.protocolErrors().empty());

    char text[65] = {};
    EXPECT_EQ(commGetValue(c, COMM_ADDR_STRING, text), 1);
    EXPECT_STREQ(text, GetParam().address);
    char local[65] = {};
    EXPECT_EQ(commGetValue(c, TCP_IPADDRESS_STRING_FROM_SOCKET, local), 1);
    EXPECT_STREQ(local, GetParam().address);
    // Without TLS there is no connection information, and the buffer stays.
    char untouched[65] = "unchanged";
    EXPECT_EQ(commGetValue(c, COMM_SSL_INFO_STRING, untouched), 0);
    EXPECT_STREQ(untouched, "unchanged");
    // The platform's address query goes through the method's value query:
    // the local address of the connected socket, or the address of a name.
    char ipString[65] = "";
    EXPECT_EQ(psTcpGetIpString(c, ipString), 0);
    EXPECT_STREQ(ipString, GetParam().address);
    std::snprintf(ipString, sizeof ipString, "%s", GetParam().address);
    EXPECT_EQ(psTcpGetIpString(c, ipString), 0);
    EXPECT_STREQ(ipString, GetParam().address);

    EXPECT_EQ(commClose(c), 0);
    EXPECT_FALSE(c->isOpen);
    EXPECT_EQ(c->sock, -1);
    EXPECT_EQ(c->sock6, -1);
    EXPECT_EQ(c->writeBuf, nullptr);
    EXPECT_EQ(c->connFailed, 0);
}

// A refused connect is tried exactly five times in all, then message 5216
// is logged with address and port, and the open gives -50.
TEST_P(TcpMethod, RefusedConnectIsTriedFiveTimesThenLogged) {
    const uint16_t closed = vudpeer::freeLoopbackPort(GetParam().family);
    Comm_p *c = newConnection(closed);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(commOpen(c), -50);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(c->connFailed, 1);
    EXPECT_EQ(c->writeBuf, nullptr);
    EXPECT_EQ(c->useV4 + c->useV6, 0);
    EXPECT_EQ(commGetLastError(c), ECONNREFUSED);

    std::string trace = traceText();
    EXPECT_EQ(countOf(trace, "connect(): errno = 111. Re-trying connect"), 4u) << trace;
    EXPECT_EQ(countOf(trace, "connect(): errno = 111 after 5 attempts"), 1u) << trace;
    std::string log = errorLog();
    EXPECT_NE(log.find("QRM5216E"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string(GetParam().address) + ", port " + std::to_string(closed)),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("errno = 111"), std::string::npos) << log;
}

// The peer closes in the middle of its reply: the read of the rest fails
// with -50 and marks the object failed; the object opens again and works.
TEST_P(TcpMethod, PeerDroppingMidVerbFailsTheReadAndTheObjectReopens) {
    const Bytes reply = frameVerb(0x5301, bodyOf(2000, 4));
    peer.setReply(0x31, {reply});
    peer.setMisbehaviour(0x31, vudpeer::Misbehaviour::Drop);
    const Bytes ping = frameVerb(0x32, bodyOf(8, 5));
    const Bytes pong = frameVerb(0x33, bodyOf(8, 6));
    peer.setReply(0x32, {pong});

    Comm_p *c = newConnection(port);
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(writeAll(c, frameVerb(0x31, bodyOf(10, 7))), 0);
    Bytes got(reply.size());
    // The flush happens inside the read.
    ASSERT_EQ(commRead(c, got.data(), 12), 0);
    EXPECT_EQ(commRead(c, got.data() + 12, static_cast<uint32_t>(reply.size() - 12)), -50);
    EXPECT_EQ(c->connFailed, 1);
    EXPECT_EQ(commClose(c), 0);
    EXPECT_NE(errorLog().find("QRM1005E"), std::string::npos);

    c->connFailed = 0;
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(writeAll(c, ping), 0);
    Bytes answer(pong.size());
    ASSERT_EQ(commRead(c, answer.data(), static_cast<uint32_t>(answer.size())), 0);
    EXPECT_EQ(answer, pong);
    EXPECT_EQ(commClose(c), 0);
    EXPECT_EQ(peer.sessionsAccepted(), 2);
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_EQ(rec[1].session, 2);
    EXPECT_EQ(rec[1].bytes, ping);
}

// Replies read in the pieces a verb receive asks for (its header, the rest
// of an extended header, the body), mixed with reads of whatever is there:
// the bytes the connection read ahead are handed out first and in order, a
// body longer than the read-ahead goes straight to the reader, and nothing
// is left over or lost for the next exchange.
TEST_P(TcpMethod, RepliesReadInPiecesComeWholeAndInOrder) {
    std::vector<Bytes> replies;
    for (int i = 0; i < 30; ++i)
        replies.push_back(frameVerb(i % 2 ? 0x1E : 0x5302, bodyOf(size_t(i * 97 % 5000), i)));
    replies.push_back(frameVerb(0x5303, bodyOf(COMM_READ_AHEAD + 100000, 40)));
    replies.push_back(frameVerb(0x1E, bodyOf(3, 41)));
    peer.setReply(0x40, replies);
    const Bytes pong = frameVerb(0x33, bodyOf(8, 6));
    peer.setReply(0x32, {pong});

    Comm_p *c = newConnection(port);
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(writeAll(c, frameVerb(0x40, bodyOf(10, 7))), 0);
    for (size_t i = 0; i < replies.size(); ++i) {
        const Bytes &want = replies[i];
        Bytes got(want.size());
        ASSERT_EQ(commRead(c, got.data(), 4), 0) << i;
        uint32_t at = 4;
        if (got[2] == 8) {
            ASSERT_EQ(commRead(c, got.data() + 4, 8), 0) << i;
            at = 12;
        }
        if (i % 3 == 1 && at < got.size()) {
            // Whatever is there, at most the rest of this verb.
            int rc = -1;
            int n = TcpReadAvailable(c, got.data() + at, uint32_t(got.size() - at), &rc);
            ASSERT_EQ(rc, 0) << i;
            ASSERT_GT(n, 0) << i;
            at += uint32_t(n);
        }
        if (at < got.size()) {
            ASSERT_EQ(commRead(c, got.data() + at, uint32_t(got.size() - at)), 0) << i;
        }
        ASSERT_EQ(got, want) << "reply " << i;
    }
    EXPECT_EQ(c->readAheadAt, c->readAheadEnd) << "bytes left over";
    ASSERT_EQ(writeAll(c, frameVerb(0x32, bodyOf(8, 5))), 0);
    Bytes answer(pong.size());
    ASSERT_EQ(commRead(c, answer.data(), uint32_t(answer.size())), 0);
    EXPECT_EQ(answer, pong);
    EXPECT_EQ(commClose(c), 0);
}

// Small writes stay in the buffer until a flush; a write above 16384 bytes
// sends what is buffered first and then its own bytes; bytes handed to the
// flush itself leave after the buffered ones.
TEST_P(TcpMethod, BufferedBytesLeaveInWriteOrder) {
    Comm_p *c = newConnection(port, 4096);
    ASSERT_EQ(commOpen(c), 0);

    const Bytes small = frameVerb(0x40, bodyOf(96, 8)); // 100 bytes
    ASSERT_EQ(small.size(), 100u);
    ASSERT_EQ(writeAll(c, small), 0);
    EXPECT_EQ(c->writePtr - c->writeBuf, 100);
    EXPECT_FALSE(peer.waitForVerbs(1, 100ms)); // nothing sent yet

    // 16385 bytes: the 100 buffered bytes go first, then the large verb
    // straight from the caller's memory in buffer-size pieces.
    const Bytes large = frameVerb(0x5400, bodyOf(16385 - 12, 9), true);
    ASSERT_EQ(large.size(), 16385u);
    ASSERT_EQ(writeAll(c, large), 0);
    EXPECT_EQ(c->writePtr, c->writeBuf);
    ASSERT_TRUE(peer.waitForVerbs(2, 2s));

    // A verb split over two writes and a third verb given to the flush.
    const Bytes split = frameVerb(0x41, bodyOf(1000, 10));
    const Bytes direct = frameVerb(0x42, bodyOf(20, 11));
    ASSERT_EQ(writeAll(c, Bytes(split.begin(), split.begin() + 10)), 0);
    ASSERT_EQ(writeAll(c, Bytes(split.begin() + 10, split.end())), 0);
    ASSERT_EQ(commFlush(c, const_cast<uint8_t *>(direct.data()), direct.size()), 0);
    ASSERT_TRUE(peer.waitForVerbs(4, 2s));

    // A write of exactly 16384 bytes fills the buffer through the copy path
    // (the buffer is flushed whenever it is full) and the rest waits.
    Comm_p *d = newConnection(port, 32768);
    ASSERT_EQ(commOpen(d), 0);
    const Bytes edge = frameVerb(0x5401, bodyOf(16384 - 12, 12), true);
    ASSERT_EQ(writeAll(d, edge), 0);
    EXPECT_EQ(d->writePtr - d->writeBuf, 16384);
    EXPECT_EQ(commClose(d), 0); // the close sends it

    ASSERT_TRUE(peer.waitForVerbs(5, 2s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), 5u);
    EXPECT_EQ(rec[0].bytes, small);
    EXPECT_EQ(rec[1].bytes, large);
    EXPECT_EQ(rec[2].bytes, split);
    EXPECT_EQ(rec[3].bytes, direct);
    EXPECT_EQ(rec[4].bytes, edge);
    EXPECT_TRUE(peer.protocolErrors().empty());
    EXPECT_EQ(commClose(c), 0);
}

// A write above 16384 bytes leaves in one send however small the output
// buffer is (the blocking socket takes it all), not in a send per buffer's
// worth; behind buffered bytes both leave in one send, the buffered first.
TEST_P(TcpMethod, LargeWriteLeavesInOneSend) {
    Comm_p *c = newConnection(port, 4096);
    ASSERT_EQ(commOpen(c), 0);
    const Bytes large = frameVerb(0x5402, bodyOf(200 * 1024 - 12, 13), true);
    ASSERT_EQ(writeAll(c, large), 0);
    EXPECT_EQ(c->writePtr, c->writeBuf);

    const Bytes small = frameVerb(0x43, bodyOf(96, 14));
    const Bytes second = frameVerb(0x5403, bodyOf(70 * 1024 - 12, 15), true);
    ASSERT_EQ(writeAll(c, small), 0);
    EXPECT_EQ(c->writePtr - c->writeBuf, 100);
    ASSERT_EQ(writeAll(c, second), 0);
    EXPECT_EQ(c->writePtr, c->writeBuf);

    ASSERT_TRUE(peer.waitForVerbs(3, 5s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), 3u);
    EXPECT_EQ(rec[0].bytes, large);
    EXPECT_EQ(rec[1].bytes, small);
    EXPECT_EQ(rec[2].bytes, second);
    EXPECT_TRUE(peer.protocolErrors().empty());
    EXPECT_EQ(commClose(c), 0);
    const std::string trace = traceText();
    EXPECT_EQ(countOf(trace, "psTcpSend(): Sending"), 1u);
    EXPECT_EQ(countOf(trace, "psTcpSendv(): Sending 2 pieces"), 1u);
}

// A close whose last flush fails reports it, and the object is closed.
TEST_P(TcpMethod, CloseReportsAFailedFinalFlush) {
    peer.setMisbehaviour(0x43, vudpeer::Misbehaviour::Abort);
    Comm_p *c = newConnection(port);
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(writeAll(c, frameVerb(0x43, bodyOf(4, 13))), 0);
    uint8_t header[4];
    EXPECT_EQ(commRead(c, header, 4), -50); // the peer resets the connection
    c->connFailed = 0;
    ASSERT_EQ(writeAll(c, frameVerb(0x44, bodyOf(4, 14))), 0);
    EXPECT_EQ(commClose(c), -50);
    EXPECT_EQ(c->connFailed, 1);
    EXPECT_EQ(c->writeBuf, nullptr);
    EXPECT_EQ(c->useV4 + c->useV6, 0);
}

// An abort from another thread ends a send that waits for a peer that no
// longer reads: the write gives -58 and the buffered bytes are not sent.
TEST_P(TcpMethod, AbortEndsASendWaitingInAnotherThread) {
    peer.setMisbehaviour(0x45, vudpeer::Misbehaviour::Stall);
    Comm_p *c = newConnection(port);
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(writeAll(c, frameVerb(0x45, bodyOf(4, 15))), 0);
    ASSERT_EQ(commFlush(c, nullptr, 0), 0);
    ASSERT_TRUE(peer.waitForStall(2s));

    const Bytes flood(64 << 20, 0x5A); // far more than the socket buffers hold
    std::atomic<int> writeRc{1};
    std::thread writer([&] { writeRc = writeAll(c, flood); });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(writeRc.load(), 1); // still waiting
    EXPECT_EQ(commAbort(c), 0);
    writer.join();
    EXPECT_EQ(writeRc.load(), -58);
    // The owner's close frees what the abort left.
    EXPECT_EQ(c->useV4 + c->useV6, 1);
    EXPECT_EQ(commClose(c), 0);
    EXPECT_EQ(c->writeBuf, nullptr);
    EXPECT_EQ(c->useV4 + c->useV6, 0);
    peer.release();
}

// An abort from another thread while a receive waits ends the receive (-58)
// but leaves the descriptor open, the same socket, until the owner closes
// the connection: had the abort closed it, the number could be taken by
// another open while the reading thread still used it.  Opens meanwhile
// get other numbers, and the object opens again after the close.
TEST_P(TcpMethod, AbortOfAReceiveLeavesTheDescriptorToTheOwnersClose) {
    peer.setMisbehaviour(0x46, vudpeer::Misbehaviour::Stall);
    Comm_p *c = newConnection(port);
    ASSERT_EQ(commOpen(c), 0);
    const int fd = c->useV6 ? c->sock6 : c->sock;
    struct stat before {};
    ASSERT_EQ(fstat(fd, &before), 0);
    ASSERT_EQ(writeAll(c, frameVerb(0x46, bodyOf(4, 16))), 0);
    ASSERT_EQ(commFlush(c, nullptr, 0), 0);
    ASSERT_TRUE(peer.waitForStall(2s));

    std::atomic<int> readRc{1};
    std::thread reader([&] {
        uint8_t header[4];
        readRc = commRead(c, header, 4);
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(readRc.load(), 1); // still waiting for the reply
    EXPECT_EQ(commAbort(c), 0);
    reader.join();
    EXPECT_EQ(readRc.load(), -58);

    struct stat after {};
    ASSERT_EQ(fstat(fd, &after), 0) << "the abort closed the descriptor";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_TRUE(S_ISSOCK(after.st_mode));
    int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_NE(other, fd);
    if (other >= 0)
        close(other);

    EXPECT_EQ(commClose(c), 0);
    EXPECT_EQ(c->useV4 + c->useV6, 0);
    EXPECT_EQ(c->writeBuf, nullptr);
    struct stat closed {};
    EXPECT_TRUE(fstat(fd, &closed) != 0 || closed.st_ino != before.st_ino);
    peer.release();
    c->connFailed = 0;
    ASSERT_EQ(commOpen(c), 0);
    EXPECT_EQ(commClose(c), 0);
}

// A close and an abort of the same connection in two threads at once, and
// a write of a third that meets them: each finds the connection either
// still whole or closed, the descriptors are closed once, and the object
// opens again afterwards.
TEST_P(TcpMethod, CloseAndAbortOfAnotherThreadTakeTurns) {
    Comm_p *c = newConnection(port);
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(commOpen(c), 0);
        ASSERT_EQ(writeAll(c, frameVerb(0x1D, bodyOf(40, 1))), 0);
        std::atomic<int> ready{0};
        auto together = [&] {
            ready.fetch_add(1);
            while (ready.load() < 3) {
            }
        };
        int closeRc = 1, abortRc = 1, writeRc = 1;
        std::thread closer([&] {
            together();
            closeRc = commClose(c);
        });
        std::thread aborter([&] {
            together();
            abortRc = commAbort(c);
        });
        std::thread writer([&] {
            together();
            writeRc = writeAll(c, frameVerb(0x1D, bodyOf(40, 2)));
        });
        closer.join();
        aborter.join();
        writer.join();
        EXPECT_EQ(abortRc, 0);
        EXPECT_TRUE(closeRc == 0 || closeRc == -58) << closeRc;
        EXPECT_TRUE(writeRc == 0 || writeRc < -49) << writeRc;
        EXPECT_EQ(c->sock, -1);
        EXPECT_EQ(c->sock6, -1);
        EXPECT_EQ(c->useV4 + c->useV6, 0);
        EXPECT_EQ(c->writeBuf, nullptr);
        c->connFailed = 0;
    }
}

// With the TLS flag set the layer is made on the connected socket; when it
// fails (here: no key database in the installation directory) the open
// returns the layer's code, the object is not open and marked failed, and
// the socket stays until the close.
TEST_P(TcpMethod, FailedTlsLayerLeavesTheSocketForTheClose) {
    vudtest::ScopedEnv installDir("VUD_DIR", dir.c_str());
    Comm_p *c = newConnection(port);
    c->tlsFlag = 1;
    int rc = commOpen(c);
    EXPECT_LE(rc, -361);
    EXPECT_GE(rc, -370);
    EXPECT_FALSE(c->isOpen);
    EXPECT_EQ(c->tlsSocket, nullptr);
    EXPECT_EQ(c->nonBlocking, 0);
    EXPECT_EQ(c->useV4 + c->useV6, 1);
    EXPECT_EQ(c->connFailed, 1);
    EXPECT_EQ(commClose(c), 0);
    EXPECT_EQ(c->useV4 + c->useV6, 0);
}

// The options of a program kind that works with non-blocking sockets,
// the process's options while it lives, the installation directory dir.
struct NonBlockingKindOptions {
    clientOptions options{ctGUIBackup, optionTable, 999, optSharedOptionTable};
    clientOptions *saved = optionsP;
    vudtest::ScopedEnv installDir;
    explicit NonBlockingKindOptions(const std::string &dir) : installDir("VUD_DIR", dir.c_str()) {
        optionsP = &options;
    }
    ~NonBlockingKindOptions() { optionsP = saved; }
};

// On a non-blocking socket with a small send buffer the buffered bytes and
// a large write behind them leave in many partial sends that end inside
// either piece: every byte arrives once and in order.
TEST_P(TcpMethod, BufferedAndLargeWriteSurvivePartialSends) {
    NonBlockingKindOptions kind(dir);
    ASSERT_EQ(kind.options.constructed, 1);

    Comm_p *c = newConnection(port, 32768);
    reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(c))->windowSize = 4096;
    ASSERT_EQ(commOpen(c), 0);
    ASSERT_EQ(c->nonBlocking, 1);
    std::vector<Bytes> sent;
    for (int round = 0; round < 3; ++round) {
        // Two buffered verbs (up to 32 000 bytes, more than the socket
        // takes at once), then the large one.
        sent.push_back(frameVerb(0x44, bodyOf(96 + 7000 * round, uint8_t(20 + round))));
        sent.push_back(frameVerb(0x45, bodyOf(15996, uint8_t(25 + round))));
        sent.push_back(frameVerb(0x5404, bodyOf(900 * 1024 + 7 * round, uint8_t(30 + round)), true));
        for (size_t k = sent.size() - 3; k < sent.size(); ++k)
            ASSERT_EQ(writeAll(c, sent[k]), 0);
        EXPECT_EQ(c->writePtr, c->writeBuf);
    }
    ASSERT_TRUE(peer.waitForVerbs(sent.size(), 10s));
    auto rec = peer.received();
    ASSERT_EQ(rec.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(rec[i].bytes, sent[i]) << "verb " << i;
    EXPECT_TRUE(peer.protocolErrors().empty());
    EXPECT_EQ(commClose(c), 0);
    EXPECT_GE(countOf(traceText(), "psTcpSendv(): Sending 2 pieces"), 3u);
}

// A program kind that works with non-blocking sockets: a plain connection
// is made non-blocking and carries verbs, a refused one is still tried five
// times (the refusal shows in the socket's pending error), and a TLS
// connection stays blocking.
TEST_P(TcpMethod, NonBlockingForTheGuiKindButNotUnderTls) {
    NonBlockingKindOptions kind(dir);
    ASSERT_EQ(kind.options.constructed, 1);

    const Bytes verb = frameVerb(0x46, bodyOf(20000, 18), true);
    const Bytes reply = frameVerb(0x47, bodyOf(5000, 19));
    peer.setReply(0x46, {reply});
    Comm_p *c = newConnection(port);
    EXPECT_EQ(commOpen(c), 0);
    EXPECT_EQ(c->nonBlocking, 1);
    EXPECT_EQ(writeAll(c, verb), 0);
    Bytes got(reply.size());
    EXPECT_EQ(commRead(c, got.data(), static_cast<uint32_t>(got.size())), 0);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(commClose(c), 0);

    Comm_p *refused = newConnection(vudpeer::freeLoopbackPort(GetParam().family));
    EXPECT_EQ(commOpen(refused), -50);
    EXPECT_EQ(countOf(traceText(), "connect(): errno = 111. Re-trying connect"), 4u);

    Comm_p *tls = newConnection(port);
    tls->tlsFlag = 1;
    EXPECT_NE(commOpen(tls), 0);
    EXPECT_EQ(tls->nonBlocking, 0);
    EXPECT_EQ(commClose(tls), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpMethod, ::testing::Values(kV4, kV6),
                         [](const auto &info) { return std::string(info.param.name); });

// The inbound listener: it binds the client port, tells it through value
// id 2, accepts a connection the test makes, and the accepted end carries
// bytes both ways.
class TcpListener : public TcpMethod {};

TEST_P(TcpListener, AcceptsAConnectionOnTheClientPort) {
    const uint16_t wanted = vudpeer::freeLoopbackPort(GetParam().family);
    Comm_p *listener = newConnection(0);
    reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(listener))->clientPort = wanted;
    ASSERT_EQ(commInitInbound(listener, 0), 0);
    EXPECT_EQ(listener->port, wanted);
    char portText[32];
    std::memset(portText, 'x', sizeof portText);
    EXPECT_EQ(commGetValue(listener, TCP_PORT_STRING, portText), 1);
    EXPECT_EQ(std::string(portText), std::to_string(wanted));
    EXPECT_EQ(portText[31], '\0');

    int client = -1;
    std::thread dialer([&] { client = vudpeer::dialLoopback(GetParam().family, wanted); });
    Comm_p *end = commNewCommMethod(pool);
    ASSERT_EQ(commLoad(end, GetParam().method), 0);
    ASSERT_EQ(commAcceptInbound(listener, &end, 0, 5, 0), 0);
    dialer.join();
    ASSERT_GE(client, 0);
    EXPECT_TRUE(end->isOpen);
    EXPECT_EQ(GetParam().family == AF_INET6 ? end->useV6 : end->useV4, 1);

    char peerText[65] = {};
    EXPECT_EQ(commGetValue(end, COMM_ADDR_STRING, peerText), 1);
    EXPECT_STREQ(peerText, GetParam().address);

    const Bytes out = frameVerb(0x50, bodyOf(500, 16));
    ASSERT_EQ(writeAll(end, out), 0);
    ASSERT_EQ(commFlush(end, nullptr, 0), 0);
    EXPECT_EQ(readExactly(client, out.size()), out);
    const Bytes in = frameVerb(0x51, bodyOf(60, 17));
    ASSERT_EQ(send(client, in.data(), in.size(), 0), (ssize_t)in.size());
    Bytes got(in.size());
    ASSERT_EQ(commRead(end, got.data(), static_cast<uint32_t>(got.size())), 0);
    EXPECT_EQ(got, in);

    EXPECT_EQ(commClose(end), 0);
    close(client);
    EXPECT_EQ(commTerminateInbound(listener), 0);
    EXPECT_EQ(listener->useV4 + listener->useV6, 0);
    EXPECT_LT(vudpeer::dialLoopback(GetParam().family, wanted), 0); // nobody listens any more
}

// A wait time that passes without a connection gives -51.
TEST_P(TcpListener, AcceptWaitTimeRunsOut) {
    Comm_p *listener = newConnection(0);
    reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(listener))->clientPort =
        vudpeer::freeLoopbackPort(GetParam().family);
    ASSERT_EQ(commInitInbound(listener, 0), 0);
    Comm_p *end = commNewCommMethod(pool);
    ASSERT_EQ(commLoad(end, GetParam().method), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(commAcceptInbound(listener, &end, 1, 1, 0), -51);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_FALSE(end->isOpen);
    EXPECT_NE(traceText().find("Acceptor timer expired, waitTime  1"), std::string::npos);
    EXPECT_EQ(commTerminateInbound(listener), 0);
}

INSTANTIATE_TEST_SUITE_P(Families, TcpListener, ::testing::Values(kV4, kV6),
                         [](const auto &info) { return std::string(info.param.name); });

// The IPv4 listener moves up to the next free port when its port is taken.
class TcpListenerV4 : public TcpMethod {};

TEST_P(TcpListenerV4, TakenClientPortMovesUp) {
    // A port below the last one the listener may take, held by a listener
    // of the test.
    int holder = -1;
    uint16_t taken = 0;
    for (uint16_t p = 20000 + static_cast<uint16_t>(getpid() % 9000); p < 32700 && holder < 0;
         p += 7) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(s, 1) == 0) {
            holder = s;
            taken = p;
        } else {
            close(s);
        }
    }
    ASSERT_GE(holder, 0);
    Comm_p *listener = newConnection(0);
    reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(listener))->clientPort = taken;
    ASSERT_EQ(commInitInbound(listener, 1), 0);
    EXPECT_GT(listener->port, taken);
    EXPECT_LE(listener->port, TCP_LAST_LISTEN_PORT);
    EXPECT_NE(traceText().find("TCP/IP Acceptor was unable to bind port " + std::to_string(taken)),
              std::string::npos);
    int client = vudpeer::dialLoopback(AF_INET, listener->port);
    EXPECT_GE(client, 0);
    Comm_p *end = commNewCommMethod(pool);
    ASSERT_EQ(commLoad(end, 1), 0);
    EXPECT_EQ(commAcceptInbound(listener, &end, 0, 5, 0), 0);
    EXPECT_EQ(commClose(end), 0);
    close(client);
    close(holder);
    EXPECT_EQ(commTerminateInbound(listener), 0);
}

// Address texts of the IPv4 value query: the client address option and a
// host name handed in the buffer, each as a dotted address.
TEST_P(TcpListenerV4, ValueQueryGivesDottedAddresses) {
    Comm_p *c = newConnection(port);
    auto *info = reinterpret_cast<tcpCommInfo_t *>(commGetCommInfo(c));
    struct Case {
        uint8_t id;
        const char *option; // TCPCLIENTADDRESS
        const char *in;     // buffer contents before the call
        int result;
        const char *out;
    } cases[] = {
        {TCP_CLIENT_IPADDRESS_STRING, "", "junk", 1, ""},
        {TCP_CLIENT_IPADDRESS_STRING, "127.0.0.1", "", 1, "127.0.0.1"},
        {TCP_CLIENT_IPADDRESS_STRING, "localhost", "", 1, "127.0.0.1"},
        {TCP_HOST_TO_IPADDRESS_STRING, "", "10.1.2.3", 1, "10.1.2.3"},
        {TCP_HOST_TO_IPADDRESS_STRING, "", "localhost", 1, "127.0.0.1"},
        // A dotted address already in the buffer is kept without a socket.
        {TCP_IPADDRESS_STRING_FROM_SOCKET, "", "192.0.2.7", 1, "192.0.2.7"},
        // Not connected: no socket to ask.
        {TCP_IPADDRESS_STRING_FROM_SOCKET, "", "", 0, ""},
        {COMM_ADDR_STRING, "", "", 0, ""},
        {99, "", "kept", 0, "kept"},
    };
    for (const Case &k : cases) {
        std::snprintf(info->clientAddress, sizeof info->clientAddress, "%s", k.option);
        char buffer[65] = {};
        std::snprintf(buffer, sizeof buffer, "%s", k.in);
        EXPECT_EQ(commGetValue(c, k.id, buffer), k.result) << int(k.id) << " " << k.option;
        EXPECT_STREQ(buffer, k.out) << int(k.id) << " " << k.option << " " << k.in;
    }
}

INSTANTIATE_TEST_SUITE_P(Families, TcpListenerV4, ::testing::Values(kV4),
                         [](const auto &info) { return std::string(info.param.name); });

// A connect still in progress on a non-blocking socket is done only when
// the socket reports no pending error: a refused one fails, an accepted one
// succeeds.
TEST_P(TcpMethod, NonBlockingConnectWaitsForThePendingError) {
    const Family &f = GetParam();
    for (uint16_t target : {vudpeer::freeLoopbackPort(f.family), port}) {
        Comm_p *c = newConnection(target);
        tcpPrepareConnection(c);
        int s = socket(f.family, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(s, 0);
        if (f.family == AF_INET6) {
            c->sock6 = s;
            c->useV6 = 1;
        } else {
            c->sock = s;
            c->useV4 = 1;
        }
        sockaddr_storage ss{};
        socklen_t len = vudpeer::loopbackAddress(f.family, target, ss);
        int rc = tcpConnectSocket(c, reinterpret_cast<sockaddr *>(&ss), len, 2);
        if (target == port) {
            EXPECT_EQ(rc, 0);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(c->lastError, ECONNREFUSED);
        }
        close(s);
    }
}

} // namespace
