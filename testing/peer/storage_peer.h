// A storage server stand-in for tests: listens on the loopback addresses
// (plain TCP or TLS), frames verbs with the short and the extended header (and CRC verbs when
// asked), answers each incoming verb code with a scripted reply, misbehaves
// on request and records every verb it receives.  Never part of a program.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ssl_ctx_st;

namespace vudpeer {

using Bytes = std::vector<uint8_t>;

// Verb codes the peer itself needs.
constexpr uint32_t kExtendedMark = 8;  // byte 2 of an extended header
constexpr uint8_t kMagic = 0xA5;       // byte 3 of every header
constexpr uint32_t kCrcVerb = 0x30000; // announces the CRC of the next verb
constexpr uint32_t kCrcVerbLength = 21;
constexpr uint32_t kReceiveBuffer = 0x100000 + 8; // largest verb taken at all

// Builds one framed verb: the short header when the code is below 0x100, not
// 8, and the total length fits 16 bits; else the extended header (also when
// forceExtended is set).
Bytes frameVerb(uint32_t code, const Bytes &body, bool forceExtended = false);
// The CRC verb announcing verb (a whole framed verb).
Bytes crcVerbFor(const Bytes &verb);
// The verb CRC (polynomial 0x04C11DB7, msb first, from 0, no final XOR).
uint32_t verbCrc(const Bytes &verb);

// How the CRC verb received before a verb matched it.
enum class CrcCheck {
    None,      // no CRC verb came before this verb
    Ok,        // announced code and CRC match
    WrongCode, // the CRC verb announced another verb code
    Mismatch,  // the CRC differs
    Ignored,   // the CRC verb had a version other than 0; not checked
};

// One verb as received.
struct ReceivedVerb {
    int session = 0; // 1 for the first session accepted, and so on
    uint32_t code = 0;
    bool extended = false;
    Bytes bytes; // the whole verb, header included
    CrcCheck crc = CrcCheck::None;
};

// What the peer does on receiving a verb code (after recording the verb).
enum class Misbehaviour {
    None,
    Abort, // reset the connection (no reply)
    Stall, // stop answering until release() or stop()
    Drop,  // send part of the first scripted reply, then close
};

// A byte stream other than the session's socket that its verbs travel on
// (the shared-memory side, peer_shm.h).  read and write move whole ranges
// (false ends the session); flush ends the replies to one verb; verbSeen
// names each verb after its replies went out.
class PeerStream {
public:
    virtual ~PeerStream() = default;
    virtual bool read(uint8_t *to, size_t n) = 0;
    virtual bool write(const uint8_t *from, size_t n) = 0;
    virtual bool flush() = 0;
    virtual void verbSeen(uint32_t) {}
};

// Makes the stream of a connection on the session's thread; null ends the
// session without a verb.
using StreamSetup = std::function<std::unique_ptr<PeerStream>(int fd)>;

// Where a streaming handler puts its replies while it makes them: they go
// out on the connection whenever enough is pending and when the handler
// returns, each verb behind its CRC verb when the CRC level asks for one,
// exactly as the replies of an ordinary handler would.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // Whether a verb of this code must be laid out behind its CRC verb
    // (crcVerbFor) in the bytes handed to wrote.
    virtual bool crcDue(uint32_t code) const = 0;
    // At least n bytes of room behind the pending replies.
    virtual uint8_t *room(size_t n) = 0;
    // The first n bytes of the room now hold whole verbs (with the CRC verbs
    // crcDue asks for); false once the connection has failed.
    virtual bool wrote(size_t n) = 0;
    // One whole verb (its CRC verb added when due); an empty verb cuts the
    // connection after the verbs before it.
    virtual bool put(const Bytes &verb);
    // False once the connection failed or was cut: the rest is not sent.
    virtual bool ok() const = 0;
};

// A sink that only collects the verbs, one whole verb each (without CRC
// verbs; an empty verb where the connection is to be cut), for replies that
// are sent the ordinary way.
class ReplyCollector : public ReplySink {
public:
    bool crcDue(uint32_t) const override { return false; }
    uint8_t *room(size_t n) override;
    bool wrote(size_t n) override;
    bool put(const Bytes &verb) override;
    bool ok() const override { return true; }
    std::vector<Bytes> verbs;

private:
    Bytes buf_;
};

class StoragePeer {
public:
    StoragePeer();
    ~StoragePeer(); // stops the peer
    StoragePeer(const StoragePeer &) = delete;
    StoragePeer &operator=(const StoragePeer &) = delete;

    // Listens on 127.0.0.1 and, where the machine has it, on ::1, both on
    // ephemeral ports, and starts the accept thread.  False when not even
    // 127.0.0.1 could be bound.
    bool start();
    // The same with 127.0.0.1 on the given port (for clients whose options
    // cannot name an ephemeral port); false when it cannot be bound.
    bool start(uint16_t port4);
    // The same on a random port from 20000 to 31999, for clients whose
    // options take ports up to 32767 only; false when none could be bound.
    bool startOnOptionsPort();
    // Closes the listeners and every session, releases a stall and joins
    // all threads.  Safe to call twice.
    void stop();
    uint16_t port4() const { return port4_; }
    uint16_t port6() const { return port6_; } // 0: no ::1 on this machine

    // TLS mode: every session accepted from now on runs the server side of
    // a TLS handshake first and then carries its verbs inside TLS, exactly as
    // over plain TCP.  The certificate is PEM text (the server's certificate,
    // optionally followed by the chain certificates to send with it), the key
    // its PEM private key.  False, with the mode unchanged, when they cannot
    // be read or do not belong together.
    bool setTls(const std::string &certPem, const std::string &keyPem);
    // The same from PEM files.
    bool setTlsFiles(const std::string &certFile, const std::string &keyFile);
    // Back to plain TCP for the sessions accepted from now on.
    void clearTls();
    // The highest protocol version offered (an OpenSSL version number such
    // as TLS1_1_VERSION); 0, the default, for the library's highest.  A
    // version below TLS 1.2 also lets the peer speak that old version.
    void setTlsMaxVersion(int version);
    // Sessions whose TLS handshake failed; they record no verb.
    int tlsHandshakeFailures() const;

    // Scripting; may be changed while sessions run.
    // The verbs (whole framed verbs) sent back when a verb of this code
    // arrives; replaces an earlier script for the code.
    void setReply(uint32_t code, std::vector<Bytes> verbs);
    // Computes the reply to a verb of this code instead of a fixed script
    // (an empty verb among the replies cuts the connection there):
    // called on the session's thread, outside the peer's lock, with the
    // session number and the verb as received.  Takes precedence over
    // setReply for the code; an empty function removes the handler.  The
    // verb is the handler's: it may take its bytes (the session reuses what
    // buffer it leaves there for the verbs after it).
    using Handler = std::function<std::vector<Bytes>(int session, ReceivedVerb &verb)>;
    void setHandler(uint32_t code, Handler handler);
    // The same for replies too large to hold: the handler puts them into the
    // sink, which sends while it runs (all at once, as an ordinary reply,
    // when a misbehaviour is set for the code).  Replaces a handler of the
    // code and is replaced by one.
    using StreamHandler =
        std::function<void(int session, const ReceivedVerb &verb, ReplySink &out)>;
    void setStreamHandler(uint32_t code, StreamHandler handler);
    // 0 no CRC verbs, 1 a CRC verb before Data, ExtData and RemoteDataRef
    // replies, 2 a CRC verb before every reply verb.
    void setCrcLevel(int level);
    void setMisbehaviour(uint32_t code, Misbehaviour m);
    // Close the next count connections right after accepting them.
    void refuseConnections(int count);
    // Sessions accepted from now on answer without waiting for the
    // client's delayed acknowledgement (TCP_NODELAY), as a server does that
    // answers a verb in several writes: without it every such answer waits
    // 40 ms (a recall's sign-on and query pay three).  Off by default: the
    // tests of several sessions at once are timed to the peer as it is.
    void setNoDelay(bool on);
    // Lets a stalled session go on with its reply.
    void release();
    // Cuts the connection of every open session (the listeners stay, so
    // clients can connect again).
    void dropSessions();
    // Runs a session on a connection accepted elsewhere, its verbs on the
    // stream that setup makes; the peer closes fd at the end (and shuts it
    // down at stop and dropSessions, which the stream must notice).  False
    // (fd closed) when the peer is not running.
    bool adoptSession(int fd, StreamSetup setup);

    // The record.  With keepBytes false, verbs are recorded without their
    // bytes (for streams too large to keep, such as benchmarks).
    void setRecordBytes(bool keepBytes);
    std::vector<ReceivedVerb> received() const;
    // The session's verbs from the last one whose code isStart accepts (that
    // verb first) to the last one received; empty when the session has no
    // such verb.  Walks the record from its end, so a transaction's verbs
    // cost no copy of the whole record.
    std::vector<ReceivedVerb> receivedSince(int session,
                                            const std::function<bool(uint32_t)> &isStart) const;
    // Waits until at least count verbs were received; false on time-out.
    bool waitForVerbs(size_t count, std::chrono::milliseconds timeout) const;
    // Waits until a session stalls; false on time-out.
    bool waitForStall(std::chrono::milliseconds timeout) const;
    int sessionsAccepted() const;
    int sessionsRefused() const;
    // Framing faults seen on received verbs, one text each.
    std::vector<std::string> protocolErrors() const;

private:
    void acceptLoop();
    void serve(int fd, int session, const StreamSetup &setup);
    void protocolError(int session, const std::string &what);
    void closeSession(int fd, bool reset);

    int listen4_ = -1, listen6_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port4_ = 0, port6_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool running_ = false;
    std::map<uint32_t, std::vector<Bytes>> replies_;
    std::map<uint32_t, Handler> handlers_;
    std::map<uint32_t, StreamHandler> streamHandlers_;
    std::map<uint32_t, Misbehaviour> misbehaviour_;
    int crcLevel_ = 0;
    int refuse_ = 0;
    bool noDelay_ = false;
    unsigned releases_ = 0;
    int stalled_ = 0;
    int accepted_ = 0, refused_ = 0;
    ssl_ctx_st *tlsCtx_ = nullptr; // null: plain TCP
    int tlsMaxVersion_ = 0;
    int tlsFailures_ = 0;
    std::vector<ReceivedVerb> received_;
    bool recordBytes_ = true;
    std::vector<std::string> errors_;
    std::vector<int> sessionFds_;
    std::vector<std::thread> sessionThreads_;
};

} // namespace vudpeer
