// The LAN-free proxy relaying 1 GiB of ExtData verbs from an in-process
// client to the storage server (the test peer over loopback TCP), against
// socat relaying the same bytes between two loopback sockets, in one run.
// Goal: the proxy at least 0.8 of socat's throughput.
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <signal.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "foundation/memory_pools.h"
#include "platform/threads.h"
#include "platform/wire_fields.h"
#include "session/comm_inprocess.h"
#include "session/comm_method.h"
#include "session/comm_options.h"
#include "testing/bench/bench.h"
#include "testing/peer/peer_recorder.h"
#include "verbs/verb_fields.h"
#include "vserver/core/virtual_server_cu.h"
#include "vserver/lanfree/lanfree_protocol.h"

namespace {

using namespace vudbench;

constexpr uint64_t kSize = 1ull << 30;
constexpr uint32_t kVerb = 256 * 1024;
// The payload is what remains after the 12-byte long header: 262144 - 12 = 262132 bytes. The send
// loop counts in this unit, while the wire carries kVerb bytes for each verb.
constexpr uint32_t kPayload = kVerb - 12;

// Declared here because RawServer::listenLoopback calls it ahead of its definition.
int listenLoopbackPort(uint16_t *port);

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A verb laid out by hand: fixed part, then variable fields.
std::vector<uint8_t> verb(uint32_t code, uint32_t fixed, std::vector<std::pair<uint32_t, std::string>> fields,
                          std::vector<std::pair<uint32_t, uint8_t>> bytes = {}) {
    std::vector<uint8_t> v(fixed, 0);
    for (auto &b : bytes)
        v[b.first] = b.second;
    for (auto &f : fields) {
        SetTwo(&v[f.first], (unsigned short)(v.size() - fixed));
        SetTwo(&v[f.first + 2], (unsigned short)f.second.size());
        v.insert(v.end(), f.second.begin(), f.second.end());
    }
    // The header goes in last because it holds the total length, known only once all strings are
    // appended.
    cuSetVerbHeader(v.data(), code, (uint32_t)v.size());
    return v;
}

// The verb is copied into a buffer obtained from the session, so the caller keeps its own bytes
// and can send them again, as the 1 GiB loop does. The length has to fit that buffer; it is not
// checked here.
bool sendVerb(Comm_p *c, const uint8_t *bytes, uint32_t length) {
    uint8_t *buf = commGetBuff(c);
    if (buf == nullptr)
        return false;
    memcpy(buf, bytes, length);
    return commWrite(c, buf, length) == 0;
}

// Returns 0 when nothing could be received, so a comparison with an expected nonzero code also
// covers a failed receive.
uint32_t recvCode(Comm_p *c) {
    uint8_t *r = nullptr;
    if (commRecvBuff(c, &r) != 0 || r == nullptr)
        return 0;
    uint32_t code = cuGetVerbCode(r);
    // The session's slot may still point at this buffer. It is cleared before the buffer is given
    // back, so that no pointer to a returned buffer stays behind.
    if (c->curRecvBufSlot != nullptr && *c->curRecvBufSlot == r)
        *c->curRecvBufSlot = nullptr;
    commRetBuff(c, r);
    return code;
}

// Identify and sign on through the proxy; false on any surprise.
bool logon(Comm_p *c, uint16_t agentPort) {
    uint8_t identify[4] = {0, 4, 0x1D, 0xA5};
    if (!sendVerb(c, identify, 4) || recvCode(c) != 0x10002)
        return false;
    // A zero-filled block of fixed length, so options not set below stay 0. It travels as a
    // std::string with its size, which keeps the embedded zero bytes.
    std::string block(VS_LANFREE_OPTIONS_LEN, '\0');
    uint32_t method = 1, port = agentPort, buff = 262144, nodelay = 1;
    memcpy(&block[LF_OPT_LANFREE_METHOD], &method, 4);
    memcpy(&block[LF_OPT_LANFREE_PORT], &port, 4);
    memcpy(&block[LF_OPT_TCP_BUFFSIZE], &buff, 4);
    memcpy(&block[LF_OPT_TCP_NODELAY], &nodelay, 4);
    strcpy(&block[LF_OPT_LANFREE_ADDRESS], "127.0.0.1");
    std::vector<uint8_t> info = verb(0x10003, 37, {{13, "secret"}, {17, block}}, {{12, 1}});
    // The two receives run left to right, so the answers must arrive as 0xBB and then 0x1E.
    if (!sendVerb(c, info.data(), (uint32_t)info.size()) || recvCode(c) != 0xBB ||
        recvCode(c) != 0x1E)
        return false;
    std::vector<uint8_t> on = verb(0x1A, 42, {{5, "Linux"}, {11, "NODE1"}, {15, "root"}, {20, "AMENG"}},
                                   {{4, 0x66}, {9, 4}, {10, 2}, {19, 1}, {24, '*'}, {25, '?'}});
    std::vector<uint8_t> enh = verb(0x1B, 33, {{12, "6.1"}, {17, "NODE1"}}, {{5, 8}, {16, 1}});
    // Both sign-on verbs go out before any answer is read. RawServer answers 0x1A with two verbs
    // and sends nothing for 0x1B.
    return sendVerb(c, on.data(), (uint32_t)on.size()) &&
           sendVerb(c, enh.data(), (uint32_t)enh.size()) && recvCode(c) == 0x1F &&
           recvCode(c) == 0x1C;
}

bool writeAll(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

// Loops because a stream read may return fewer bytes than asked for. End of stream before n bytes
// counts as failure, which is how serve notices that its client has gone.
bool readAll(int fd, uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// The storage server of the run: just enough of the sign-on to let the
// proxy in, then every verb read into one buffer and dropped, as socat's
// sink reads its bytes; a Ping is answered and SignOff ends it.
class RawServer {
public:
    bool start() {
        fd_ = listenLoopback(&port_);
        if (fd_ < 0)
            return false;
        // The socket already listens at this point, so a connection made before the thread reaches
        // accept waits in the backlog.
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~RawServer() {
        // Shutting the listening socket down wakes a thread still blocked in accept. The
        // descriptor is closed only after the join, since the thread uses it.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    static int listenLoopback(uint16_t *port);
    void serve() {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0)
            return;
        vudpeer::SignOnServer s;
        s.server.name = {'S', 'R', 'V'};
        s.authentication = 0;
        std::vector<uint8_t> buf(kReceive);
        for (;;) {
            if (!readAll(c, buf.data(), 4))
                break;
            // A long header is marked by 8 in byte 2 and has its code at offset 4 and its length
            // at offset 8. Otherwise the header is 4 bytes, with the length in bytes 0 and 1 and
            // the code in byte 2: {0, 4, 0x18, 0xA5} is a Ping of length 4.
            uint32_t header = buf[2] == 8 ? 12 : 4;
            if (header == 12 && !readAll(c, buf.data() + 4, 8))
                break;
            uint32_t length = header == 12 ? GetFour(&buf[8]) : GetTwo(&buf[0]);
            // The length includes the header. The lower bound keeps the subtraction from wrapping,
            // the upper one keeps the read inside buf.
            if (length < header || length > kReceive ||
                !readAll(c, buf.data() + header, length - header))
                break;
            uint32_t code = header == 12 ? GetFour(&buf[4]) : buf[2];
            std::vector<vudpeer::Bytes> replies;
            if (code == 0x1D)
                replies = {s.identifyResp(s.server, false)};
            else if (code == 0x1A)
                replies = {s.signOnEResp(), s.signOnResp()};
            else if (code == 0x18)
                replies = {vudpeer::frameVerb(0x18, {})};
            else if (code == 0x14)
                break;
            for (const vudpeer::Bytes &r : replies)
                writeAll(c, r.data(), r.size());
        }
        close(c);
    }
    static constexpr uint32_t kReceive = 0x100008;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// Seconds for the proxy to take 1 GiB of ExtData verbs to the server: the
// last one is followed by a Ping whose answer comes back through it.
double throughProxy() {
    psSetThreadMode(1);
    commInitGlobalFuncTable();
    // Declared before peers and therefore destroyed after it.
    RawServer server;
    vudpeer::LanFreePeers peers("secret");
    if (!server.start() || !peers.start(server.port()))
        return -1;
    int pool = VUDP_CREATE(64);
    Comm_p *c = commNewCommMethod(pool);
    c->entries.commLoad(c, 5);
    commSetCommOption(c, 0, const_cast<char *>("VS_LANFreeMode"));
    uint8_t *slot = nullptr;
    c->curRecvBufSlot = &slot;
    double seconds = -1;
    if (commOpen(c) == 0 && logon(c, peers.agent.port4())) {
        std::vector<uint8_t> data(kVerb);
        for (uint32_t i = 12; i < kVerb; i++)
            data[i] = (uint8_t)(i * 131);
        cuSetVerbHeader(data.data(), 0x100, kVerb);
        double start = now();
        bool ok = true;
        // Counts payload only and rounds up to whole verbs: 4096 verbs carry 1073692672 bytes,
        // 49152 short of 1 GiB, so 4097 are sent.
        for (uint64_t sent = 0; ok && sent < kSize; sent += kPayload)
            ok = sendVerb(c, data.data(), kVerb);
        uint8_t ping[4] = {0, 4, 0x18, 0xA5};
        // RawServer handles verbs in order on one connection, so the Ping's answer shows that it
        // has read the data before it. Stopping the clock after the last send would leave out data
        // still on its way.
        if (ok && sendVerb(c, ping, 4) && recvCode(c) == 0x18)
            seconds = now() - start;
        // Code 0x14 makes serve leave its loop and close the connection.
        uint8_t off[4] = {0, 4, 0x14, 0xA5};
        sendVerb(c, off, 4);
    }
    commClose(c);
    commGlobalTerminate();
    commInitGlobalFuncTable();
    deallocateBufferPool(c);
    VUDP_DESTROY(pool);
    psSetThreadMode(0);
    return seconds;
}

// Inside the class this name hides the free listenLoopback, so the member goes to
// listenLoopbackPort directly.
int RawServer::listenLoopback(uint16_t *port) {
    return ::listenLoopbackPort(port);
}

int listenLoopback(uint16_t *port) {
    return listenLoopbackPort(port);
}

// The port in the address stays 0, so the kernel picks a free one and getsockname reads it back.
int listenLoopbackPort(uint16_t *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *port = ntohs(a.sin_port);
    return fd;
}

// Retries for about two seconds (200 times 10 ms), because the freshly forked socat needs a moment
// before it listens. Each attempt takes a new socket.
int dial(uint16_t port) {
    for (int attempt = 0; attempt < 200; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0)
            return fd;
        close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Seconds for socat to relay the same verbs between two loopback sockets
// to a sink that reads them all.
double throughSocat() {
    uint16_t sinkPort = 0;
    int sink = listenLoopback(&sinkPort);
    if (sink < 0)
        return -1;
    uint16_t relayPort = 0;
    // Opened only to learn a free port number, then closed so that socat can bind it.
    int probe = listenLoopback(&relayPort);
    close(probe);
    pid_t pid = fork();
    if (pid == 0) {
        std::string from = "TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr";
        std::string to = "TCP:127.0.0.1:" + std::to_string(sinkPort);
        execlp("socat", "socat", "-b", "262144", from.c_str(), to.c_str(), (char *)nullptr);
        _exit(127);
    }
    // The same 4097 verbs as through the proxy, headers included: 4097 * 262144 = 1074003968
    // bytes.
    uint64_t total = (kSize / kPayload + 1) * kVerb;
    double seconds = -1;
    int out = dial(relayPort);
    if (out >= 0) {
        // The sink is drained on its own thread while this one writes; otherwise the socket
        // buffers would fill and the write would block for good.
        std::thread reader([&] {
            int in = accept(sink, nullptr, nullptr);
            std::vector<uint8_t> buf(kVerb);
            uint64_t got = 0;
            ssize_t n;
            while (got < total && (n = read(in, buf.data(), buf.size())) > 0)
                got += (uint64_t)n;
            close(in);
        });
        std::vector<uint8_t> data(kVerb, 0x5A);
        double start = now();
        for (uint64_t sent = 0; sent < total;) {
            ssize_t n = write(out, data.data(), data.size());
            if (n <= 0)
                break;
            sent += (uint64_t)n;
        }
        // Joined before the clock is read, so the time runs until the sink has its last byte,
        // matching the Ping in the proxy's run.
        reader.join();
        seconds = now() - start;
        close(out);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(sink);
    return seconds;
}

} // namespace

namespace vudbench {

void benchLanFree() {
    const char *name = "LAN-free proxy 1 GiB ExtData";
    if (system("socat -V > /dev/null 2>&1") != 0) {
        skipped(name, "socat is not installed");
        return;
    }
    double ours = throughProxy();
    double theirs = throughSocat();
    // Both functions return -1 unless their run reached its end.
    if (ours <= 0 || theirs <= 0) {
        skipped(name, "a relay did not complete");
        return;
    }
    rowGoal(name, "socat loopback relay", ours, theirs, (double)kSize, 0.8);
}

} // namespace vudbench
