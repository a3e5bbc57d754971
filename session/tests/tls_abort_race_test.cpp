// The abort of a TLS connection from another thread while a read or a write
// is blocked in the TLS layer: the abort shuts the socket down and deletes
// the layer, the blocked call comes back with an error, and neither side
// touches the layer after the other has let go of it.
#include "foundation/memory_pools.h"
#include "options/option_object.h"
#include "options/option_table.h"
#include "platform/threads.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "session/tls_socket.h"
#include "session/tests/tls_test_dir.h"
#include "testing/peer/storage_peer.h"
#include "testing/peer/test_certificates.h"
#include "testing/sigpipe_block.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace vudpeer;
using namespace std::chrono_literals;

namespace {

// The scheduler state of a thread of this process ('S' while it sleeps in
// a system call), or 0 when it cannot be read.
char threadState(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

class TlsAbortRace : public ::testing::Test, protected tlstest::TlsTestDir {
protected:
    void SetUp() override {
        pipe_.block();
        psSetThreadMode(1);
        makeTlsDir("/tmp/tlsabort_XXXXXX");
        ASSERT_FALSE(HasFatalFailure());
        PemPair server = makeIssued(ca_, "localhost", "DNS:localhost,IP:127.0.0.1");
        ASSERT_FALSE(server.cert.empty());
        ASSERT_TRUE(writeTextFile(dir_ + "/vudcert.kdb", ca_.cert));
        // The peer takes the first verb and then neither answers nor reads.
        peer.setMisbehaviour(0x1D, Misbehaviour::Stall);
        ASSERT_TRUE(peer.setTls(server.cert, server.key));
        ASSERT_TRUE(peer.start()) << "cannot listen on 127.0.0.1";
        pool_ = VUDP_CREATE(64);
    }
    void TearDown() override {
        peer.stop();
        SSLsock::globalCleanup();
        if (pool_ != 0)
            VUDP_DESTROY(pool_);
        removeTlsDir();
        psSetThreadMode(0);
        pipe_.restore();
    }

    // A TCP method object with the TLS flag, opened on the peer.
    Comm_p *openTls(clientOptions &opts) {
        std::strcpy(opts.tcpserveraddress, "localhost");
        opts.tcpport = peer.port4();
        opts.tcpclientport = 1501;
        opts.tcpbuffsize = 32768;
        Comm_p *comm = commNewCommMethod(pool_);
        if (comm == nullptr)
            return nullptr;
        uint8_t *slot = nullptr;
        if (setCommInfo(comm, &opts, 1, 1, nullptr, 0, 0, 0, &slot, nullptr, nullptr) != 0 ||
            commLoad(comm, 1) != 0 || commOpen(comm) != 0)
            return nullptr;
        return comm;
    }

    StoragePeer peer;
    int pool_ = 0;
    vudtest::SigpipeBlock pipe_;
};

// A read that waits for an answer that never comes, and a write of more
// than the connection holds to a peer that has stopped reading: each is
// blocked inside the layer when another thread aborts the connection.  The
// blocked call returns an error and the abort returns, every round.
TEST_F(TlsAbortRace, AbortWhileTheLayerIsBlocked) {
    clientOptions opts(ctCLSpaceMGT, optionTable, 999, optSharedOptionTable);
    const Bytes ask = frameVerb(0x1D, {0, 1, 2, 3});
    const Bytes big(32 << 20, 0x42);
    enum What { Read, Write };
    for (What what : {Read, Write}) {
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(std::string(what == Read ? "read" : "write") + " round " +
                         std::to_string(round));
            Comm_p *comm = openTls(opts);
            ASSERT_NE(comm, nullptr);
            Bytes out = ask;
            ASSERT_EQ(commWrite(comm, out.data(), uint32_t(out.size())), 0);
            ASSERT_EQ(commFlush(comm, nullptr, 0), 0);
            ASSERT_TRUE(peer.waitForStall(2s));

            std::atomic<pid_t> tid{0};
            std::atomic<bool> done{false};
            int rc = 0;
            std::thread blocked([&] {
                tid = pid_t(syscall(SYS_gettid));
                if (what == Read) {
                    uint8_t in[64];
                    rc = commRead(comm, in, sizeof in);
                } else {
                    rc = commFlush(comm, const_cast<uint8_t *>(big.data()), uint32_t(big.size()));
                }
                done = true;
            });
            // Wait until the call sleeps in the kernel, inside the layer.
            auto until = std::chrono::steady_clock::now() + 2s;
            while (tid == 0 || threadState(tid) != 'S') {
                if (done || std::chrono::steady_clock::now() > until)
                    break;
                std::this_thread::sleep_for(1ms);
            }
            EXPECT_FALSE(done) << "the call did not block";
            EXPECT_EQ(commAbort(comm), 0);
            blocked.join();
            EXPECT_NE(rc, 0);
            // The abort only shut the socket down: the owner's close frees
            // the layer and the descriptor.
            EXPECT_EQ(commClose(comm), 0);
            EXPECT_EQ(comm->tlsSocket, nullptr);
            EXPECT_EQ(comm->useV4 + comm->useV6, 0);
            deallocateBufferPool(comm);
            peer.release();
        }
    }
}

} // namespace
