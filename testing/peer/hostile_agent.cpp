// A storage agent of the tests' own scripting.
#include "testing/peer/hostile_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "testing/peer/peer_recorder.h"
#include "testing/peer/verb_builder.h"

namespace vudpeer {

namespace {

// Runs a test's script against every connection accepted on a loopback port, with helpers to read
// framed verbs and write raw bytes. start() binds the port and launches the accept thread, which
// gives each connection a HostileLink and a thread of its own, so the script may run several times
// at once. The accept thread and stop() share the descriptors and session threads under mutex_.
// stop() ends accepting first, then wakes and joins the sessions, and closes the descriptors last.
uint32_t be16(const uint8_t *p) {
    return uint32_t(p[0]) << 8 | p[1];
}

uint32_t be32(const uint8_t *p) {
    return be16(p) << 16 | be16(p + 2);
}

} // namespace

bool HostileLink::readExactly(uint8_t *to, size_t n, int milliseconds) {
    // One deadline covers the whole read, so bytes that trickle in don't extend it: with 1000 ms
    // given and a first byte after 600, 400 remain for the rest.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        ssize_t k = ::recv(fd_, to + got, n - got, 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        got += (size_t)k;
    }
    return true;
}

Bytes HostileLink::readVerb(int milliseconds) {
    Bytes v(4);
    if (!readExactly(v.data(), 4, milliseconds))
        return {};
    // The short header holds a 16-bit length that counts the header itself, then the code. A
    // length of 6 therefore leaves two bytes to read. The extended header carries both as 32-bit
    // values in eight further bytes.
    uint32_t length = be16(v.data());
    uint32_t code = v[2];
    if (v[2] == kExtendedMark) {
        v.resize(12);
        if (!readExactly(v.data() + 4, 8, milliseconds))
            return {};
        code = be32(v.data() + 4);
        length = be32(v.data() + 8);
    }
    // The length is checked before the resize, so a bad one can neither cut into the header
    // already read nor cause a huge allocation.
    if (length < v.size() || length > kReceiveBuffer)
        return {};
    size_t have = v.size();
    v.resize(length);
    if (length > have && !readExactly(v.data() + have, length - have, milliseconds))
        return {};
    // Only complete verbs are recorded. readUntil relies on this entry being the last one whenever
    // the result is not empty.
    codes.push_back(code);
    return v;
}

bool HostileLink::readUntil(uint32_t code, int milliseconds) {
    for (;;) {
        // The time applies to each verb, not to the whole search, so a stream of other verbs can
        // keep this going longer.
        Bytes v = readVerb(milliseconds);
        if (v.empty())
            return false;
        if (codes.back() == code)
            return true;
    }
}

bool HostileLink::write(const Bytes &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default
        // end the test process.
        ssize_t k = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        sent += (size_t)k;
    }
    return true;
}

bool HostileLink::closedByProxy(int milliseconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    uint8_t sink[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, (int)left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return true;
        if (r == 0)
            return false;
        ssize_t k = ::recv(fd_, sink, sizeof sink, 0);
        // End of stream and errors such as a reset both count as closed. An interrupted call just
        // goes round again.
        if (k <= 0 && !(k < 0 && errno == EINTR))
            return true;
    }
}

HostileAgent::~HostileAgent() {
    stop();
}

bool HostileAgent::start(Script script) {
    script_ = std::move(script);
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_ < 0)
        return false;
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // sin_port is still zero here, so the kernel picks a free port, and getsockname writes the
    // chosen one back into a.
    if (::bind(listen_, (sockaddr *)&a, sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        getsockname(listen_, (sockaddr *)&a, &n) != 0) {
        ::close(listen_);
        listen_ = -1;
        return false;
    }
    port_ = ntohs(a.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

void HostileAgent::acceptLoop() {
    while (!stopping_.load()) {
        pollfd p{listen_, POLLIN, 0};
        // The short wait lets the loop notice stopping_ within about 100 ms instead of blocking in
        // accept4.
        if (poll(&p, 1, 100) <= 0)
            continue;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        int number = ++accepted_;
        std::lock_guard<std::mutex> g(mutex_);
        fds_.push_back(fd);
        // The session only shuts its socket down. The descriptor stays open until stop(), so its
        // number can't be reused while it is still listed in fds_.
        sessions_.emplace_back([this, fd, number] {
            HostileLink link(fd);
            script_(number, link);
            ::shutdown(fd, SHUT_RDWR);
        });
    }
}

void HostileAgent::stop() {
    if (listen_ < 0)
        return;
    // The flag is not set back, so an object serves one start and stop.
    stopping_ = true;
    if (acceptThread_.joinable())
        acceptThread_.join();
    std::vector<std::thread> sessions;
    {
        // Shutting the sockets down wakes scripts blocked in a read or write. The threads are
        // swapped out so that they are joined without holding the lock.
        std::lock_guard<std::mutex> g(mutex_);
        for (int fd : fds_)
            ::shutdown(fd, SHUT_RDWR);
        sessions.swap(sessions_);
    }
    for (std::thread &t : sessions)
        t.join();
    for (int fd : fds_)
        ::close(fd);
    fds_.clear();
    ::close(listen_);
    listen_ = -1;
}

Bytes queryConfigResp(const std::string &address, const std::string &port,
                      const std::string &agentName) {
    VerbBuilder o(kQueryConfigResp, 41);
    o.u8(12, 1);
    o.var(13, address);
    o.var(17, port);
    o.var(21, agentName);
    return o.bytes();
}

bool answerAsAgent(HostileLink &link, const Bytes &identifyResp, const Bytes &config) {
    // Verbs with other codes are read and passed over, and each answer is written only after its
    // request has come.
    if (!link.readUntil(0x1D) || !link.write(identifyResp))
        return false;
    if (!link.readUntil(kQueryConfig) || !link.write(config))
        return false;
    return link.readUntil(kSignOff);
}

} // namespace vudpeer
