/*
 * Listens on the loopback addresses, gives each accepted connection a number and a thread, and
 * answers its framed verbs from a script of replies and handlers. The accept thread hands a socket
 * to serve, which sets up TLS or another stream, reads verbs through a LinkReader, checks a
 * preceding CRC verb, records the verb and sends what the handler or script yields. Script, record
 * and the list of open sockets are shared under one mutex, and a condition variable announces
 * changes to waiting tests and stalled sessions. Handlers run without that mutex. A session can be
 * adopted only between start and stop, and stop joins the session threads.
 */
#include "testing/peer/storage_peer.h"
#include "testing/peer/peer_bytes.h"

#include "foundation/checksums.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vudpeer {

using namespace bytes;

namespace {

// A session's byte stream: the socket itself, TLS over it, or a stream of
// another kind.
struct Link {
    int fd = -1;
    // Null on a plain connection.
    SSL *ssl = nullptr;
    // When set, reads and writes go here and neither ssl nor fd is used for them.
    PeerStream *stream = nullptr;
};

// One TLS read or write of at most n bytes: the count, 0 at the partner's
// close or on error, -1 when an interrupted call is to be repeated.
template <typename Call> ssize_t tlsCall(SSL *ssl, Call call) {
    size_t done = 0;
    if (call(&done) == 1)
        return ssize_t(done);
    // The _ex calls return 0 on failure, and that result is what SSL_get_error has to be given.
    int err = SSL_get_error(ssl, 0);
    // OpenSSL's error queue belongs to the thread. An entry left in it could make the next
    // SSL_get_error report the wrong cause.
    ERR_clear_error();
    return err == SSL_ERROR_SYSCALL && errno == EINTR ? -1 : 0;
}

// Reads exactly n bytes; false on end of file or error.
bool readFull(const Link &link, uint8_t *to, size_t n) {
    if (link.stream != nullptr)
        return link.stream->read(to, n);
    // A receive may bring fewer bytes than asked for, so the loop goes on until n is used up.
    // Asking for 0 bytes succeeds without touching the socket.
    while (n > 0) {
        ssize_t got;
        if (link.ssl != nullptr) {
            got =
                tlsCall(link.ssl, [&](size_t *done) { return SSL_read_ex(link.ssl, to, n, done); });
            if (got < 0)
                continue;
        } else {
            got = recv(link.fd, to, n, 0);
            if (got < 0 && errno == EINTR)
                continue;
        }
        if (got <= 0)
            return false;
        to += got;
        n -= size_t(got);
    }
    return true;
}

// The bytes of a session's link as its verbs are read from it.  On a socket
// (plain or TLS) one receive takes whatever has come, up to the buffer's
// size, and the verbs are cut from that: a transaction its client sends in
// one write costs one receive, not two a verb (its header, its body).  The
// body of a verb larger than the buffer is received straight into the
// verb, behind what was buffered of it.  A stream of another kind is read
// exactly, range by range.
class LinkReader {
public:
    // Size of the buffer and also the limit from which a read goes past it.
    static constexpr size_t kAhead = 32 << 10;
    // Keeps a reference, so the link must outlive the reader, and its ssl or stream must be set
    // before the first read.
    explicit LinkReader(const Link &link) : link_(link) {}
    // Exactly n bytes; false on end of file or error.
    bool read(uint8_t *to, size_t n) {
        if (link_.stream != nullptr)
            return link_.stream->read(to, n);
        for (;;) {
            // Buffered bytes go out first, which keeps the stream in order. A read of 40000 with
            // 1000 buffered copies those and receives the other 39000 directly; with 10000
            // buffered, 30000 remain, less than 32768, and the buffer is filled again.
            const size_t have = std::min(n, end_ - at_);
            if (have > 0) {
                std::memcpy(to, buf_.get() + at_, have);
                at_ += have;
                to += have;
                n -= have;
            }
            if (n == 0)
                return true;
            // The buffer is empty whenever this point is reached, so receiving past it skips
            // nothing.
            if (n >= kAhead)
                return readFull(link_, to, n);
            if (!fill())
                return false;
        }
    }

private:
    // One receive of what has come (waiting for at least a byte) into the
    // empty buffer; false on end of file or error.
    bool fill() {
        // Allocated at the first receive, so a session on a stream of another kind does without
        // it.
        if (!buf_)
            buf_.reset(new uint8_t[kAhead]);
        // Discards the buffer's content, which is why read calls this only after handing out all
        // of it.
        at_ = end_ = 0;
        for (;;) {
            ssize_t got;
            if (link_.ssl != nullptr) {
                got = tlsCall(link_.ssl, [&](size_t *done) {
                    return SSL_read_ex(link_.ssl, buf_.get(), kAhead, done);
                });
                if (got < 0)
                    continue;
            } else {
                got = recv(link_.fd, buf_.get(), kAhead, 0);
                if (got < 0 && errno == EINTR)
                    continue;
            }
            if (got <= 0)
                return false;
            end_ = size_t(got);
            return true;
        }
    }

    const Link &link_;
    std::unique_ptr<uint8_t[]> buf_;
    // The bytes from at_ up to end_ are received but not yet handed out; at_ <= end_ <= kAhead
    // holds throughout.
    size_t at_ = 0, end_ = 0;
};

// Writes all n bytes, going on after partial and interrupted writes; false once the link fails.
// Some of the bytes may have gone out by then.
bool writeFull(const Link &link, const uint8_t *from, size_t n) {
    if (link.stream != nullptr)
        return link.stream->write(from, n);
    while (n > 0) {
        ssize_t put;
        if (link.ssl != nullptr) {
            put = tlsCall(link.ssl,
                          [&](size_t *done) { return SSL_write_ex(link.ssl, from, n, done); });
            if (put < 0)
                continue;
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an error. The TLS branch has
            // no such flag and relies on serve having blocked SIGPIPE.
            put = send(link.fd, from, n, MSG_NOSIGNAL);
            if (put < 0 && errno == EINTR)
                continue;
        }
        if (put <= 0)
            return false;
        from += put;
        n -= size_t(put);
    }
    return true;
}

// A server context holding the certificate (with its chain) and the key.
SSL_CTX *makeServerContext(const std::string &certPem, const std::string &keyPem) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        return nullptr;
    bool ok = false;
    BIO *certs = BIO_new_mem_buf(certPem.data(), int(certPem.size()));
    BIO *key = BIO_new_mem_buf(keyPem.data(), int(keyPem.size()));
    if (certs != nullptr && key != nullptr) {
        // The first certificate in the text is the server's own; those after it are taken as its
        // chain.
        X509 *leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
        ok = leaf != nullptr && SSL_CTX_use_certificate(ctx, leaf) == 1;
        // The context took its own reference, so this one is given back whether or not the call
        // succeeded.
        X509_free(leaf);
        while (ok) {
            X509 *chain = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
            // No further certificate is the normal end of the chain, not a failure.
            if (chain == nullptr)
                break;
            // add0 takes the reference on success.
            if (SSL_CTX_add0_chain_cert(ctx, chain) != 1) {
                X509_free(chain);
                ok = false;
            }
        }
        // Skipped after a certificate failure; the null key then keeps ok false in the next
        // statement.
        EVP_PKEY *pkey = ok ? PEM_read_bio_PrivateKey(key, nullptr, nullptr, nullptr) : nullptr;
        ok = pkey != nullptr && SSL_CTX_use_PrivateKey(ctx, pkey) == 1 &&
             SSL_CTX_check_private_key(ctx) == 1;
        EVP_PKEY_free(pkey);
    }
    BIO_free(certs);
    BIO_free(key);
    // Reading up to the end of the certificates leaves an error in the queue even on success.
    ERR_clear_error();
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

// Leaves out untouched when the file cannot be opened; an empty file gives an empty string and
// true.
bool readFile(const std::string &path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    out = text.str();
    return true;
}

// The code of a whole framed verb by the header rule.
uint32_t verbCode(const Bytes &verb) {
    // An extended verb has the mark in byte 2, its code in bytes 4 to 7 and its length in bytes 8
    // to 11. A short one has its code in byte 2. Fewer than 4 bytes give code 0.
    if (verb.size() >= 12 && verb[2] == kExtendedMark)
        return get32(&verb[4]);
    return verb.size() >= 4 ? verb[2] : 0;
}

// The length of the whole verb at p by the header rule.
size_t framedLength(const uint8_t *p) {
    // The length includes the header: short-form bytes 01 2C mean 300 bytes in all. For an
    // extended verb 12 bytes must be readable at p.
    return p[2] == kExtendedMark ? size_t(get32(p + 8)) : size_t(p[0]) << 8 | p[1];
}

bool crcDue(int level, uint32_t code) {
    // Level 0 asks for no CRC verbs, level 1 for those before the three codes listed, level 2 and
    // up for one before each verb.
    return level >= 2 || (level == 1 && (code == 7 || code == 0x100 || code == 0x21000));
}

// Binds a loopback listener on the given port (0: an ephemeral one) and
// gives back the port bound; -1 when the family or the address is not there
// or the port is taken.
int listenOn(int family, uint16_t &port) {
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    // Lets a new peer bind a port on which connections of an earlier one are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin->sin_port = htons(port);
        len = sizeof *sin;
    } else {
        // Keeps this socket off the IPv4 side, which has a listener of its own. The port stays 0
        // in this branch, so the kernel picks one.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_addr = in6addr_loopback;
        len = sizeof *sin6;
    }
    // getsockname comes last because only after the bind is the number of an ephemeral port known.
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
        close(fd);
        return -1;
    }
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return fd;
}

} // namespace

Bytes frameVerb(uint32_t code, const Bytes &body, bool forceExtended) {
    // The short header has one byte for the code and two for the length. A code equal to the mark
    // would be read as an extended header. A body of 65531 bytes still fits, as 65535 in all; one
    // of 65532 needs the extended form.
    bool extended =
        forceExtended || code >= 0x100 || code == kExtendedMark || body.size() + 4 > 0xFFFF;
    size_t header = extended ? 12 : 4;
    Bytes verb(header + body.size());
    if (extended) {
        // The short length field is zero in an extended verb; the real length is at offset 8.
        put16(verb, 0, 0);
        verb[2] = uint8_t(kExtendedMark);
        verb[3] = kMagic;
        put32(verb, 4, code);
        put32(verb, 8, uint32_t(verb.size()));
    } else {
        put16(verb, 0, uint32_t(verb.size()));
        verb[2] = uint8_t(code);
        verb[3] = kMagic;
    }
    std::copy(body.begin(), body.end(), verb.begin() + long(header));
    return verb;
}

uint32_t verbCrc(const Bytes &verb) {
    // The sum covers the framed verb with its header, and an empty verb gives 0.
    unsigned crc = 0;
    if (!verb.empty())
        zim_crc_32(verb.data(), int(verb.size()), &crc);
    return crc;
}

Bytes crcVerbFor(const Bytes &verb) {
    // Version, CRC and code of the verb that follows. Behind the forced 12-byte header they lie at
    // offsets 12, 13 and 17, where serve reads them.
    Bytes body(9);
    body[0] = 0; // version
    put32(body, 1, verbCrc(verb));
    put32(body, 5, verbCode(verb));
    return frameVerb(kCrcVerb, body, true);
}

StoragePeer::StoragePeer() = default;

StoragePeer::~StoragePeer() {
    // Joins the session threads first, since they may still take references to the TLS context
    // freed next.
    stop();
    SSL_CTX_free(tlsCtx_);
}

bool StoragePeer::setTls(const std::string &certPem, const std::string &keyPem) {
    // Built before the lock is taken; a bad certificate or key leaves the present context in use.
    SSL_CTX *ctx = makeServerContext(certPem, keyPem);
    if (ctx == nullptr)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops only the peer's own reference. Sessions already running hold theirs and go on; later
    // connections get the new context.
    SSL_CTX_free(tlsCtx_);
    tlsCtx_ = ctx;
    return true;
}

bool StoragePeer::setTlsFiles(const std::string &certFile, const std::string &keyFile) {
    std::string cert, key;
    return readFile(certFile, cert) && readFile(keyFile, key) && setTls(cert, key);
}

void StoragePeer::clearTls() {
    std::lock_guard<std::mutex> lock(mutex_);
    SSL_CTX_free(tlsCtx_);
    // Connections that start from now on are served in plain; running TLS sessions are not
    // affected.
    tlsCtx_ = nullptr;
}

void StoragePeer::setTlsMaxVersion(int version) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero sets no limit. The value is read when a session begins, so it has no effect on open
    // ones.
    tlsMaxVersion_ = version;
}

int StoragePeer::tlsHandshakeFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tlsFailures_;
}

bool StoragePeer::start() {
    return start(0);
}

bool StoragePeer::startOnOptionsPort() {
    // The process id goes into the seed so that processes started in the same second try different
    // ports.
    srand(static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr)));
    // Tries up to 100 ports from 20000 to 31999 and keeps the first on which start succeeds.
    for (int i = 0; i < 100; i++)
        if (start(static_cast<uint16_t>(20000 + rand() % 12000)))
            return true;
    return false;
}

bool StoragePeer::start(uint16_t wanted4) {
    // A running peer stays as it is, on its present ports, even if another port is wanted.
    if (running_)
        return true;
    port4_ = wanted4;
    port6_ = 0;
    listen4_ = listenOn(AF_INET, port4_);
    if (listen4_ < 0)
        return false;
    // IPv6 is optional: without it port6_ is 0 and the peer serves IPv4 alone.
    listen6_ = listenOn(AF_INET6, port6_);
    if (listen6_ < 0)
        port6_ = 0;
    // The pipe wakes acceptLoop from its poll, which waits without a timeout.
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        close(listen4_);
        listen4_ = -1;
        if (listen6_ >= 0)
            close(listen6_);
        listen6_ = -1;
        return false;
    }
    // Must be reset before the thread starts: acceptLoop closes a new connection and ends when it
    // finds the flag set.
    stopping_ = false;
    running_ = true;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

// Ends the peer in a fixed order: wake everything, join the accept thread, join the sessions, and
// only then close the descriptors those threads were using.
void StoragePeer::stop() {
    if (!running_)
        return;
    {
        // Flag and shutdowns form one step under the lock. A connection accepted later sees the
        // flag, and one accepted earlier is already in the list.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        // Wakes every session blocked in a read.
        for (int fd : sessionFds_)
            shutdown(fd, SHUT_RDWR);
    }
    // Wakes the sessions held in a stall, which wait on the condition variable and not on their
    // sockets.
    changed_.notify_all();
    (void)!write(wake_[1], "x", 1);
    acceptThread_.join();
    std::vector<std::thread> threads;
    {
        // The threads are taken out under the lock but joined without it, because each needs the
        // mutex in closeSession before it can end.
        std::lock_guard<std::mutex> lock(mutex_);
        threads.swap(sessionThreads_);
    }
    for (auto &t : threads)
        t.join();
    close(listen4_);
    if (listen6_ >= 0)
        close(listen6_);
    close(wake_[0]);
    close(wake_[1]);
    listen4_ = listen6_ = wake_[0] = wake_[1] = -1;
    running_ = false;
}

void StoragePeer::setReply(uint32_t code, std::vector<Bytes> verbs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Sent only while no handler is installed for the code, since a handler's result replaces it.
    // An empty verb in the list cuts the connection at that place.
    replies_[code] = std::move(verbs);
}

void StoragePeer::setHandler(uint32_t code, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A code has either an ordinary or a streaming handler. An empty function removes both, which
    // brings a scripted reply back into use.
    streamHandlers_.erase(code);
    if (handler)
        handlers_[code] = std::move(handler);
    else
        handlers_.erase(code);
}

void StoragePeer::setStreamHandler(uint32_t code, StreamHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_.erase(code);
    if (handler)
        streamHandlers_[code] = std::move(handler);
    else
        streamHandlers_.erase(code);
}

uint8_t *ReplyCollector::room(size_t n) {
    // Reuses one buffer for each write, so the pointer is valid only until the next call.
    buf_.resize(n);
    return buf_.data();
}

bool ReplyCollector::wrote(size_t n) {
    // Cuts the bytes written into verbs by their own lengths: 30 bytes holding verbs of 10 and 20
    // become two entries. The verbs must fill n exactly.
    for (size_t at = 0; at < n;) {
        const size_t len = framedLength(buf_.data() + at);
        verbs.emplace_back(buf_.begin() + long(at), buf_.begin() + long(at + len));
        at += len;
    }
    return true;
}

bool ReplyCollector::put(const Bytes &verb) {
    // An empty verb has no header to cut by, so it goes straight into the list, where serve takes
    // it as the order to cut the connection.
    if (verb.empty()) {
        verbs.push_back(verb);
        return true;
    }
    return ReplySink::put(verb);
}

bool ReplySink::put(const Bytes &verb) {
    const bool crc = crcDue(verbCode(verb));
    // Room for the CRC verb and its verb is taken together, so both go out through one wrote, the
    // CRC verb in front.
    const size_t n = verb.size() + (crc ? kCrcVerbLength : 0);
    uint8_t *at = room(n);
    if (crc) {
        Bytes c = crcVerbFor(verb);
        std::copy(c.begin(), c.end(), at);
        at += c.size();
    }
    std::copy(verb.begin(), verb.end(), at);
    return wrote(n);
}

void StoragePeer::setCrcLevel(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read anew for each verb received, so a change applies from the next verb on, also in open
    // sessions.
    crcLevel_ = level;
}

void StoragePeer::setMisbehaviour(uint32_t code, Misbehaviour m) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays in force for each later verb of this code until it is set to None.
    misbehaviour_[code] = m;
}

void StoragePeer::refuseConnections(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = count;
}

void StoragePeer::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A counter and not a flag: a stalled session waits for a value other than the one it saw.
        // One call frees all sessions stalled at that moment, and a later stall needs another
        // call.
        ++releases_;
    }
    changed_.notify_all();
}

void StoragePeer::setRecordBytes(bool keepBytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    recordBytes_ = keepBytes;
}

std::vector<ReceivedVerb> StoragePeer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::vector<ReceivedVerb> StoragePeer::receivedSince(
    int session, const std::function<bool(uint32_t)> &isStart) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Searches backwards, so the latest start counts. isStart runs under the lock and must not
    // call back into the peer.
    for (size_t i = received_.size(); i-- > 0;) {
        const ReceivedVerb &r = received_[i];
        if (r.session != session || !isStart(r.code))
            continue;
        std::vector<ReceivedVerb> out;
        // Verbs of other sessions may lie in between and are left out; the start verb comes first
        // in the result.
        for (size_t k = i; k < received_.size(); ++k)
            if (received_[k].session == session)
                out.push_back(received_[k]);
        return out;
    }
    return {};
}

bool StoragePeer::waitForVerbs(size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts the verbs of all sessions together. CRC verbs are not recorded and do not count.
    // False means the time ran out first.
    return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
}

bool StoragePeer::waitForStall(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // A session already stalled satisfies this at once; the count falls again when the session is
    // released.
    return changed_.wait_for(lock, timeout, [&] { return stalled_ > 0; });
}

int StoragePeer::sessionsAccepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

int StoragePeer::sessionsRefused() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

std::vector<std::string> StoragePeer::protocolErrors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
}

void StoragePeer::setNoDelay(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Applies to connections accepted afterwards; open and adopted sessions keep their setting.
    noDelay_ = on;
}

void StoragePeer::acceptLoop() {
    for (;;) {
        // The IPv6 listener comes last so that it can be left out of the poll by passing 2 instead
        // of 3.
        pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen4_, POLLIN, 0}, {listen6_, POLLIN, 0}};
        int n = poll(fds, listen6_ >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        // Anything on the wake pipe means stop. It is looked at before the listeners, so no
        // further connection is taken.
        if (n < 0 || fds[0].revents)
            return;
        for (int i = 1; i < 3; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & POLLIN))
                continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Held until the socket is in the list. If stop could run between the check and the
            // entry, it would miss this socket and wait for a thread blocked in a read.
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                close(fd);
                return;
            }
            if (noDelay_) {
                int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            }
            // A refused connection is closed before it gets a session number, so numbers run on
            // without gaps.
            if (refuse_ > 0) {
                --refuse_;
                ++refused_;
                close(fd);
                changed_.notify_all();
                continue;
            }
            int session = ++accepted_;
            sessionFds_.push_back(fd);
            // The empty setup makes serve use the socket itself, with TLS when a context is set.
            sessionThreads_.emplace_back([this, fd, session] { serve(fd, session, {}); });
        }
    }
}

void StoragePeer::protocolError(int session, const std::string &what) {
    // Takes the mutex itself, so callers must not hold it.
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back("session " + std::to_string(session) + ": " + what);
    changed_.notify_all();
}

void StoragePeer::dropSessions() {
    // Only shuts the sockets down. Each session then reads an end of file and closes its own
    // descriptor; the listeners stay open.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : sessionFds_)
        shutdown(fd, SHUT_RDWR);
}

bool StoragePeer::adoptSession(int fd, StreamSetup setup) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor belongs to the peer from the call on, so it is closed here even when the
    // session is refused.
    if (!running_ || stopping_) {
        close(fd);
        return false;
    }
    int session = ++accepted_;
    sessionFds_.push_back(fd);
    sessionThreads_.emplace_back(
        [this, fd, session, setup = std::move(setup)] { serve(fd, session, setup); });
    return true;
}

void StoragePeer::closeSession(int fd, bool reset) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (reset) {
        // A zero linger time makes close send a reset instead of an orderly end.
        linger lg{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    // Leaving the list and closing happen under one lock. Otherwise stop or dropSessions could
    // shut down a descriptor whose number had meanwhile gone to another connection.
    for (auto it = sessionFds_.begin(); it != sessionFds_.end(); ++it) {
        if (*it == fd) {
            sessionFds_.erase(it);
            break;
        }
    }
    close(fd);
}

namespace {

// The sink of a streaming handler on the session's link: the verbs gather
// in one buffer that goes out in one write whenever kFlushAt bytes are
// pending; a stream of another kind gets each verb in a write of its own,
// as the verbs of an ordinary reply.
class LinkSink : public ReplySink {
public:
    static constexpr size_t kFlushAt = 256 * 1024;
    LinkSink(const Link &link, int crcLevel) : link_(link), level_(crcLevel) {}
    bool crcDue(uint32_t code) const override { return vudpeer::crcDue(level_, code); }
    uint8_t *room(size_t n) override {
        // The buffer only grows, and pending verbs stay in front of the new room. Growing may move
        // it, so a pointer must not be kept across calls.
        if (buf_.size() < pending_ + n)
            buf_.resize(pending_ + n);
        return buf_.data() + pending_;
    }
    bool wrote(size_t n) override {
        if (!ok_)
            return false;
        // With 262000 bytes pending, 200 more make 262200, past the limit of 262144, and the
        // buffer is sent. Below it, true only means that the verb was buffered.
        pending_ += n;
        return pending_ < kFlushAt || flush();
    }
    bool put(const Bytes &verb) override {
        if (!ok_)
            return false;
        if (!verb.empty())
            return ReplySink::put(verb);
        // The verbs before the cut must go out first, and flush writes nothing once ok_ is false.
        flush();
        cut_ = true;
        ok_ = false;
        return false;
    }
    bool ok() const override { return ok_; }
    bool cut() const { return cut_; }
    bool flush() {
        if (ok_ && pending_ > 0) {
            if (link_.stream == nullptr) {
                ok_ = writeFull(link_, buf_.data(), pending_);
            } else {
                for (size_t at = 0; ok_ && at < pending_;) {
                    // The buffer holds whole verbs back to back, so their own lengths give the
                    // boundaries.
                    const size_t n = framedLength(buf_.data() + at);
                    ok_ = writeFull(link_, buf_.data() + at, n);
                    at += n;
                }
            }
        }
        // Emptied after a failure too; the link is given up and nothing is sent again.
        pending_ = 0;
        return ok_;
    }

private:
    const Link &link_;
    int level_;
    Bytes buf_;
    size_t pending_ = 0;
    // Once false, ok_ stays false. cut_ tells an intended cut from a failed write, which serve
    // ends differently.
    bool ok_ = true, cut_ = false;
};

// A handled verb's buffer at least this large is kept for the next verb.
constexpr size_t kKeptBuffer = 16 << 10;

// The replies to one verb, each behind its CRC verb when one is due, a
// write a verb (the tests of several sessions are timed to replies that
// come so: a restore's session offers are taken up as the verbs arrive).
bool sendReplies(const Link &link, const std::vector<Bytes> &verbs, int crcLevel) {
    // The first failed write ends the loop, so later replies are not tried on a broken link.
    for (const Bytes &verb : verbs) {
        if (crcDue(crcLevel, verbCode(verb))) {
            Bytes crc = crcVerbFor(verb);
            if (!writeFull(link, crc.data(), crc.size()))
                return false;
        }
        if (!writeFull(link, verb.data(), verb.size()))
            return false;
    }
    return true;
}

} // namespace

void StoragePeer::serve(int fd, int session, const StreamSetup &setup) {
    // TLS writes go through the socket without MSG_NOSIGNAL: a client that
    // went away must not raise SIGPIPE in the test process.
    sigset_t pipeSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);

    Link link{fd, nullptr, nullptr};
    std::unique_ptr<PeerStream> stream;
    if (setup) {
        // The setup turns the raw descriptor into the session's stream. A null result ends the
        // session, though its number is already used up.
        stream = setup(fd);
        if (!stream) {
            closeSession(fd, false);
            return;
        }
        link.stream = stream.get();
    }
    if (!stream) {
        SSL_CTX *ctx = nullptr;
        int maxVersion;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The reference is taken under the lock, so setTls or clearTls cannot free the context
            // while this session still needs it.
            if (tlsCtx_ != nullptr && SSL_CTX_up_ref(tlsCtx_) == 1)
                ctx = tlsCtx_;
            maxVersion = tlsMaxVersion_;
        }
        if (ctx != nullptr) {
            link.ssl = SSL_new(ctx);
            SSL_CTX_free(ctx); // the session holds its own reference
            bool ok = link.ssl != nullptr && SSL_set_fd(link.ssl, fd) == 1;
            if (ok && maxVersion != 0) {
                // Recent OpenSSL releases refuse protocols before TLS 1.2 at their default
                // security level. Level 0 admits them, and a minimum of 0 means the lowest version
                // the library supports.
                if (maxVersion < TLS1_2_VERSION) {
                    SSL_set_security_level(link.ssl, 0);
                    SSL_set_min_proto_version(link.ssl, 0);
                }
                ok = SSL_set_max_proto_version(link.ssl, maxVersion) == 1;
            }
            int ret = 0;
            // Only an interrupted call is repeated; other errors fail the handshake, which is
            // counted and announced to waiting tests.
            while (ok && (ret = SSL_accept(link.ssl)) != 1) {
                int err = SSL_get_error(link.ssl, ret);
                ERR_clear_error();
                if (!(err == SSL_ERROR_SYSCALL && errno == EINTR))
                    ok = false;
            }
            if (!ok) {
                SSL_free(link.ssl);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++tlsFailures_;
                }
                changed_.notify_all();
                closeSession(fd, false);
                return;
            }
        }
    }

    // A CRC verb's fields are kept here until the next verb arrives, the one they are checked
    // against.
    bool haveCrc = false;
    uint8_t crcVersion = 0;
    uint32_t crcValue = 0, crcCode = 0;
    bool reset = false;
    // An orderly end (the client closed, or the peer stops) sends the TLS
    // close notice; an abort or a drop just cuts the connection.
    bool orderly = true;
    // The buffer of a large verb handled, kept for the next one's bytes.
    Bytes spare;
    LinkReader in(link);
    for (;;) {
        // A kept buffer keeps its size until the verb's length is known:
        // its bytes are read over, none of them filled first.
        Bytes verb = std::move(spare);
        if (verb.size() < 4)
            verb.resize(4);
        // An end of file here is the usual end of a session, and orderly stays true.
        if (!in.read(verb.data(), 4))
            break;
        if (verb[3] != kMagic) {
            protocolError(session, "invalid magic byte");
            break;
        }
        bool extended = verb[2] == kExtendedMark;
        size_t header = extended ? 12 : 4;
        uint32_t code, length;
        if (extended) {
            if (verb.size() < 12)
                verb.resize(12);
            if (!in.read(verb.data() + 4, 8))
                break;
            code = get32(&verb[4]);
            length = get32(&verb[8]);
        } else {
            code = verb[2];
            length = uint32_t(verb[0]) << 8 | verb[1];
        }
        // Checked before the body is read: a length below the header size would wrap around in the
        // subtraction, and the upper bound limits what is allocated.
        if (length < header || length > kReceiveBuffer) {
            protocolError(session, "impossible length " + std::to_string(length));
            break;
        }
        verb.resize(length);
        if (!in.read(verb.data() + header, length - header))
            break;

        // A CRC verb is neither recorded nor answered; it only sets up the check of the verb
        // behind it.
        if (code == kCrcVerb) {
            if (length != kCrcVerbLength) {
                protocolError(session, "CRC verb of length " + std::to_string(length));
                break;
            }
            haveCrc = true;
            crcVersion = verb[12];
            crcValue = get32(&verb[13]);
            crcCode = get32(&verb[17]);
            if (verb.capacity() >= kKeptBuffer)
                spare = std::move(verb);
            continue;
        }

        ReceivedVerb rv;
        rv.session = session;
        rv.code = code;
        rv.extended = extended;
        if (haveCrc) {
            // Only version 0 is checked. The code is compared before the sum, so a CRC verb meant
            // for another verb is reported as WrongCode and not as Mismatch.
            if (crcVersion != 0)
                rv.crc = CrcCheck::Ignored;
            else if (crcCode != code)
                rv.crc = CrcCheck::WrongCode;
            else if (crcValue != verbCrc(verb))
                rv.crc = CrcCheck::Mismatch;
            else
                rv.crc = CrcCheck::Ok;
            haveCrc = false;
        }
        rv.bytes = std::move(verb);

        std::vector<Bytes> replies;
        Handler handler;
        StreamHandler streamHandler;
        ReceivedVerb asReceived;
        Misbehaviour m = Misbehaviour::None;
        int crcLevel;
        {
            // Handler, script and record are dealt with in one locked step. The handler is copied,
            // so it can run unlocked and be replaced meanwhile.
            std::unique_lock<std::mutex> lock(mutex_);
            auto h = handlers_.find(code);
            if (h != handlers_.end()) {
                handler = h->second;
                if (recordBytes_) {
                    asReceived = rv;
                } else {
                    // The record keeps no bytes: the handler gets them
                    // without a copy.
                    asReceived.session = rv.session;
                    asReceived.code = rv.code;
                    asReceived.extended = rv.extended;
                    asReceived.crc = rv.crc;
                    asReceived.bytes = std::move(rv.bytes);
                }
            }
            auto sh = streamHandlers_.find(code);
            if (sh != streamHandlers_.end()) {
                streamHandler = sh->second;
                asReceived = rv;
            }
            if (!recordBytes_)
                rv.bytes.clear();
            // Recorded before the handler runs, so a handler that calls receivedSince finds the
            // present verb as its session's last.
            received_.push_back(std::move(rv));
            auto r = replies_.find(code);
            if (r != replies_.end())
                replies = r->second;
            auto b = misbehaviour_.find(code);
            if (b != misbehaviour_.end())
                m = b->second;
            changed_.notify_all();
            if (m == Misbehaviour::Stall) {
                // Remembers the count so that only a release made after this point ends the wait.
                // The verb is then answered as usual.
                unsigned seen = releases_;
                ++stalled_;
                changed_.notify_all();
                changed_.wait(lock, [&] { return stopping_ || releases_ != seen; });
                --stalled_;
                if (stopping_)
                    break;
            }
            crcLevel = crcLevel_;
        }
        // Replies go straight to the link only without a misbehaviour. The other cases need the
        // whole list first, since a drop sends half of the first reply.
        if (streamHandler && m == Misbehaviour::None) {
            LinkSink sink(link, crcLevel);
            streamHandler(session, asReceived, sink);
            // Sends the rest below the sink's limit; without it the client would wait for verbs
            // still in the buffer.
            sink.flush();
            if (sink.cut()) {
                orderly = false;
                break;
            }
            if (!sink.ok())
                break;
            if (link.stream != nullptr) {
                if (!link.stream->flush())
                    break;
                link.stream->verbSeen(code);
            }
            continue;
        }
        if (streamHandler) {
            ReplyCollector sink;
            streamHandler(session, asReceived, sink);
            replies = std::move(sink.verbs);
        } else if (handler) {
            replies = handler(session, asReceived);
            // The handler has returned, so a large buffer can serve the next verb and save an
            // allocation.
            if (asReceived.bytes.capacity() >= kKeptBuffer)
                spare = std::move(asReceived.bytes);
        }

        // The handler has run and the verb is recorded, but its replies are thrown away and the
        // client sees a reset.
        if (m == Misbehaviour::Abort) {
            reset = true;
            orderly = false;
            break;
        }
        if (m == Misbehaviour::Drop) {
            // The first half of the first reply, never all of it; without a
            // scripted reply the connection just closes.
            if (!replies.empty())
                writeFull(link, replies[0].data(), replies[0].size() / 2);
            orderly = false;
            break;
        }
        // An empty reply verb cuts the connection after the verbs before it.
        auto cut = std::find_if(replies.begin(), replies.end(),
                                [](const Bytes &b) { return b.empty(); });
        // Worked out before the erase, which invalidates the iterator.
        const bool cutHere = cut != replies.end();
        replies.erase(cut, replies.end());
        if (!sendReplies(link, replies, crcLevel) || cutHere) {
            // Only an intended cut suppresses the TLS close notice; a failed write leaves the end
            // orderly.
            orderly = !cutHere;
            break;
        }
        if (link.stream != nullptr) {
            if (!link.stream->flush())
                break;
            link.stream->verbSeen(code);
        }
    }
    // The stream was built on the descriptor, so it goes before the descriptor is closed.
    stream.reset();
    if (link.ssl != nullptr) {
        // Sends the close notice without waiting for the client's.
        if (orderly)
            SSL_shutdown(link.ssl);
        SSL_free(link.ssl);
        ERR_clear_error();
    }
    // Comes last because TLS still uses the descriptor above, and its number may be reused as soon
    // as it is closed.
    closeSession(fd, reset);
}

} // namespace vudpeer
